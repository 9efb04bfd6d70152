// libFuzzer target: every datagram parser of the P2P protocol takes any bytes anyone
// on the network sends.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "p2p/message.h"

// Feeds each fuzzer input, as one datagram, to the message splitter and then to every typed
// parser, and uses __builtin_trap to turn any broken bound into a crash that libFuzzer reports.
// Bytes go to CP2PMessage::Parse, and the parsed message goes to each parser. The same bytes, as a
// string_view, go to the copy-free read parsers, whose accept or refuse and fields must match the
// message parsers. Calls whose results are not checked still run, so a crash inside them shows.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace p2p;
  const CP2PMessage message = CP2PMessage::Parse(data, size);
  // Text() keeps every byte, NULs included, so its length equals the input size.
  if (message.Text().size() != size || message.Name().size() > kMaxNameLength) __builtin_trap();
  // The index runs one past the last field, so Field and Rest must also answer an index with no
  // field, never with more bytes than came in.
  for (size_t i = 1; i <= message.FieldCount() + 1; ++i) {
    if (message.Field(i).size() > size || message.Rest(i).size() > size) __builtin_trap();
  }
  WelcomeLogin welcome;
  ParseWelcomeLogin(message, welcome);
  IsUnknowPeer(message);
  PeerRecord requester;
  // A MAKE_HOLE that parses never leaves the requester's public port at zero.
  if (ParseMakeHoleRequest(message, requester) && requester.publicPort == 0) __builtin_trap();
  std::string ip;
  uint16_t port = 0;
  // Likewise, an accepted FIN_HOLE never yields port zero.
  if (ParseFinHole(message, ip, port) && port == 0) __builtin_trap();
  std::vector<PeerRecord> peers;
  int rejected = 0;
  ParseQueryRsrcRes(message, peers, rejected);
  ReadFileRequest request;
  if (ParseReadFile(message, request) &&
      (request.offset < 0 || request.offset > kMaxOffset || request.length < 0 ||
       request.length > INT_MAX || !IsValidFileKey(request.fileKey))) {
    __builtin_trap();
  }
  ReadFileAnswer answer;
  if (ParseReadFileRes(message, answer) && (answer.offset < 0 || answer.data.size() > size)) {
    __builtin_trap();
  }
  // The copy-free parsers of the read path take the same datagrams as the message
  // parsers, and agree with them.
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);
  ReadFileRequestView requestView;
  const bool requestParsed = ParseReadFileView(datagram, requestView);
  // ParseReadFile runs again here to get its result and refills request. The view parser must
  // accept exactly when it does, with equal fields.
  if (requestParsed != ParseReadFile(message, request) ||
      (requestParsed && (requestView.fileKey != request.fileKey ||
                         requestView.offset != request.offset ||
                         requestView.length != request.length))) {
    __builtin_trap();
  }
  ReadFileAnswerView answerView;
  const bool answerParsed = ParseReadFileResView(datagram, answerView);
  if (answerParsed != ParseReadFileRes(message, answer) ||
      (answerParsed && (answerView.status != answer.status || answerView.data.size() > size ||
                        answerView.data != answer.data))) {
    __builtin_trap();
  }
  int64_t speed = 0;
  // Any accepted speed, however large or negative, is answered within one datagram.
  if (ParseTestSpeed(message, speed) && BuildTestSpeedRes(speed).size() > kMaxDatagram) {
    __builtin_trap();
  }
  std::string key;
  ParseQueryFinblk(message, key);
  bool full = false;
  std::vector<BlockId> ids;
  if (ParseQueryFinblkRes(message, full, ids)) {
    for (BlockId id : ids) {
      if (!id.IsValid()) __builtin_trap();
    }
  }
  // The result is ignored; the call only must not crash.
  message.Printable();
  return 0;
}
