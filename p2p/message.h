// The datagrams of the P2P protocol: one UDP datagram holds text fields separated by
// TAB, the first being the message name; the datagram's length delimits the message.
// Builders make every message the client sends; parsers check every field of what
// arrives (a datagram comes from anyone on the network) and say no instead of
// guessing: callers log the refusal and send no answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/block_id.h"
#include "p2p/peer_record.h"

namespace p2p {

// Position in the protocol's name table; only names travel on the wire.
enum class MessageType : int {
  kUnknown = 0,
  kLogin,
  kQuit,
  kHeartBeat,
  kShareRsrc,
  kMakeHole,
  kFinHole,
  kQueryRsrc,
  kWelcome,
  kHeartBeatRes,
  kShareRsrcRes,
  kQueryRsrcRes,
  kTrash,
  kConnect,
  kConnectRe,
  kTestSpeed,
  kTestSpeedRes,
  kReadFile,
  kReadFileRes,
  kReadTestFile,
  kReadTestFileRes,
  kQueryFinblk,
  kQueryFinblkRes,
};

// Sent to the server only to open a local port.
inline constexpr char kDummyName[] = "MSG_DUMMY";
// Result names the server puts after "WELCOME".
inline constexpr char kResultUndefined[] = "UNDEFINED";
inline constexpr char kResultOk[] = "OK";
inline constexpr char kResultUnknowPeer[] = "UNKNOW_PEER";

// A message name longer than this is no name of the table.
inline constexpr size_t kMaxNameLength = 50;
// What one IPv4 UDP datagram can carry.
inline constexpr size_t kMaxDatagram = 65507;
// The answer size a peer may ask for at most. The protocol once allowed 70 KiB,
// which no datagram can carry: answers are cut further so the whole datagram fits.
inline constexpr int64_t kMaxAnswerBytes = 71680;
// Offsets beyond this are no offset of any package.
inline constexpr int64_t kMaxOffset = int64_t{1} << 48;
inline constexpr size_t kMaxFileKeyLength = 64;

const char* MessageName(MessageType type);
// kUnknown for a name that is not in the table.
MessageType TypeOfName(std::string_view name);

// A received datagram split at its TABs.
class CP2PMessage {
 public:
  static CP2PMessage Parse(const void* data, size_t size);
  static CP2PMessage Parse(std::string_view datagram) {
    return Parse(datagram.data(), datagram.size());
  }

  MessageType Type() const { return type_; }
  const std::string& Name() const { return name_; }
  // Fields after the name, counted from 1.
  size_t FieldCount() const { return fields_.size(); }
  std::string_view Field(size_t number) const;
  // Everything from the start of field `number` to the end of the datagram (the raw
  // data of a read answer may hold TABs); empty when there is no such field.
  std::string_view Rest(size_t number) const;
  const std::string& Text() const { return text_; }
  // The datagram for log lines: cut, with control bytes shown as '.'.
  std::string Printable() const;

 private:
  std::string text_;
  std::string name_;
  MessageType type_ = MessageType::kUnknown;
  std::vector<std::pair<size_t, size_t>> fields_;  // offset, length in text_
};

// --- fields ---------------------------------------------------------------------

// A whole decimal number within [min, max]: optional '-', digits only, no overflow.
bool ParseDecimal(std::string_view text, int64_t min, int64_t max, int64_t& value);
// "a.b.c.d:port", a dotted IPv4 address and a port from 1 to 65535.
bool ParseAddress(std::string_view text, std::string& ip, uint16_t& port);
std::string FormatAddress(const std::string& ip, uint16_t port);
// "public" or "public;local": the public address must parse; a local part that does
// not leaves the local address empty.
bool ParsePeerString(std::string_view text, PeerRecord& peer);
// One space before each id: " 1 2 3". Ids are positive; an empty text is no ids.
bool ParseIdList(std::string_view text, std::vector<BlockId>& ids);
std::string FormatIdList(const std::vector<BlockId>& ids);
// A FileKey: 1 to kMaxFileKeyLength printable characters.
bool IsValidFileKey(std::string_view key);

// --- messages the client sends ----------------------------------------------------

// The name followed by each field after a TAB.
std::string BuildMessage(MessageType type, const std::vector<std::string_view>& fields = {});
std::string BuildShareRsrc(const std::string& token, const std::string& fileKey,
                           const std::vector<BlockId>& ids);  // no ids: "FULL"
std::string BuildMakeHole(const std::string& localAddress, const std::string& targetPublic);
std::string BuildQueryRsrc(const std::string& fileKey, BlockId blockId);
std::string BuildReadFile(const std::string& fileKey, int64_t offset, int64_t length);
// The same request written into `out` (no allocation): its length, or 0 when it does
// not fit into `room` bytes.
size_t WriteReadFile(char* out, size_t room, std::string_view fileKey, int64_t offset,
                     int64_t length);
std::string BuildTestSpeed(int size);
// size - 1 bytes 'A' after a TAB, cut to what a datagram carries; the bare name when
// size is below 2.
std::string BuildTestSpeedRes(int64_t size);
// The header of an "OK" read answer; the data follows it directly.
std::string BuildReadFileResHeader(const std::string& fileKey, int64_t offset);
std::string BuildReadFileResFailed();
std::string BuildQueryFinblkRes(bool full, const std::vector<BlockId>& ids);
// How many data bytes fit into an "OK" read answer for this key and offset.
int64_t ReadAnswerRoom(const std::string& fileKey, int64_t offset);

// --- messages the client receives -------------------------------------------------

struct WelcomeLogin {
  std::string publicIp;
  uint16_t publicPort = 0;
  std::string token;
};
// "WELCOME" public-address Token number.
bool ParseWelcomeLogin(const CP2PMessage& message, WelcomeLogin& welcome);
// "WELCOME" "UNKNOW_PEER": the server has forgotten this client.
bool IsUnknowPeer(const CP2PMessage& message);
// Server -> client "MAKE_HOLE" peer-string.
bool ParseMakeHoleRequest(const CP2PMessage& message, PeerRecord& requester);
// Server -> client "FIN_HOLE" address.
bool ParseFinHole(const CP2PMessage& message, std::string& ip, uint16_t& port);
// "QUERY_RSRC_RES": every field that is a valid peer string; `rejected` counts the rest.
bool ParseQueryRsrcRes(const CP2PMessage& message, std::vector<PeerRecord>& peers, int& rejected);

struct ReadFileRequest {
  std::string fileKey;
  int64_t offset = 0;
  int64_t length = 0;  // as asked; the answer is capped
};
bool ParseReadFile(const CP2PMessage& message, ReadFileRequest& request);
// The same request read straight from a received datagram; `fileKey` points into it.
struct ReadFileRequestView {
  std::string_view fileKey;
  int64_t offset = 0;
  int64_t length = 0;
};
bool ParseReadFileView(std::string_view datagram, ReadFileRequestView& request);
// Writes the header of an "OK" read answer (BuildReadFileResHeader) into `out`: its
// length, or 0 when it does not fit into `room` bytes.
size_t WriteReadFileResHeader(char* out, size_t room, std::string_view fileKey, int64_t offset);

struct ReadFileAnswer {
  enum class Status { kOk, kEnd, kFailed };
  Status status = Status::kFailed;
  std::string fileKey;
  int64_t offset = 0;
  std::string_view data;  // into the message's text
};
bool ParseReadFileRes(const CP2PMessage& message, ReadFileAnswer& answer);
// The same answer read straight from a received datagram, without copying it: what a
// session reading a window of answers uses. `fileKey` and `data` point into `datagram`.
struct ReadFileAnswerView {
  ReadFileAnswer::Status status = ReadFileAnswer::Status::kFailed;
  std::string_view fileKey;
  int64_t offset = 0;
  std::string_view data;
};
bool ParseReadFileResView(std::string_view datagram, ReadFileAnswerView& answer);
// "TEST_SPEED" size (a size below 1 asks for the bare answer).
bool ParseTestSpeed(const CP2PMessage& message, int64_t& size);
bool ParseQueryFinblk(const CP2PMessage& message, std::string& fileKey);
bool ParseQueryFinblkRes(const CP2PMessage& message, bool& full, std::vector<BlockId>& ids);

}  // namespace p2p
