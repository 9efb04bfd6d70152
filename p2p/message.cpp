/*
 * Turns P2P datagrams into messages and back. Parse copies a datagram and records each field as an
 * offset and length into that copy. The field helpers check numbers, addresses, id lists and file
 * keys. Builders join a name and its fields with TABs; the read request and the read-answer header
 * can also be written into a caller's buffer with snprintf. The typed parsers check the message
 * type and then every field, and most write their outputs only when everything passed; the view
 * parsers work on a raw datagram, and the owning parsers wrap them.
 */
#include "p2p/message.h"

#include <array>
#include <climits>
#include <cstdio>

#include "platform/socket.h"

namespace p2p {

namespace {

// The position of each name is its MessageType value, so this order must follow the enum's 23
// enumerators; the spellings are the wire names and are compared byte for byte.
constexpr std::array<const char*, 23> kNames = {
    "UNKONW",         "LOGIN",           "QUIT",
    "HEART_BEAT",     "SHARE_RSRC",      "MAKE_HOLE",
    "FIN_HOLE",       "QUERY_RSRC",      "WELCOME",
    "HEART_BEAT_RES", "SHARE_RSRC_RES",  "QUERY_RSRC_RES",
    "P2P_TRASH",      "P2P_CONNECT",     "P2P_CONNECT_RE",
    "TEST_SPEED",     "TEST_SPEED_RES",  "READ_FILE",
    "READ_FILE_RES",  "READ_TEST_FILE",  "READ_TEST_FILE_RES",
    "QUERY_FINBLK",   "QUERY_FINBLK_RES"};

constexpr char kTab = '\t';
// Log lines show at most this many bytes of a datagram.
constexpr size_t kPrintableLimit = 200;

}  // namespace

const char* MessageName(MessageType type) {
  const auto index = static_cast<size_t>(type);
  // A value outside the table gets the name at position 0, so the result is never null.
  return index < kNames.size() ? kNames[index] : kNames[0];
}

MessageType TypeOfName(std::string_view name) {
  // Position 0 is the name of "unknown" itself, never a message that arrives.
  for (size_t i = 1; i < kNames.size(); ++i) {
    if (name == kNames[i]) return static_cast<MessageType>(i);
  }
  return MessageType::kUnknown;
}

// The datagram is copied so that fields can be kept as offsets, and the views that Field and Rest
// return stay valid as long as the message does. For example, "READ_FILE\tk\t0\t10" gives the name
// "READ_FILE" and the fields (10,1), (12,1) and (14,2).
CP2PMessage CP2PMessage::Parse(const void* data, size_t size) {
  CP2PMessage message;
  message.text_.assign(static_cast<const char*>(data), size);
  const std::string& text = message.text_;
  size_t end = text.find(kTab);
  if (end == std::string::npos) end = text.size();
  // The name is cut for logging, but a name longer than kMaxNameLength is never looked up and
  // stays kUnknown. An empty datagram has an empty name, which matches no table entry.
  message.name_ = text.substr(0, std::min(end, kMaxNameLength));
  message.type_ = end <= kMaxNameLength ? TypeOfName(message.name_) : MessageType::kUnknown;
  size_t start = end;
  // Each TAB opens a field, so "A\t\tB" has an empty middle field and a trailing TAB adds an empty
  // last field; a datagram without a TAB has no fields.
  while (start < text.size()) {
    ++start;  // past the TAB
    size_t next = text.find(kTab, start);
    if (next == std::string::npos) next = text.size();
    message.fields_.emplace_back(start, next - start);
    start = next;
  }
  return message;
}

std::string_view CP2PMessage::Field(size_t number) const {
  // Field numbers count from 1. A missing field gives the same empty view as an empty field, so
  // callers check FieldCount where the two must differ.
  if (number == 0 || number > fields_.size()) return {};
  const auto& [offset, length] = fields_[number - 1];
  return std::string_view(text_).substr(offset, length);
}

std::string_view CP2PMessage::Rest(size_t number) const {
  if (number == 0 || number > fields_.size()) return {};
  return std::string_view(text_).substr(fields_[number - 1].first);
}

std::string CP2PMessage::Printable() const {
  std::string shown = text_.substr(0, kPrintableLimit);
  for (char& c : shown) {
    const auto byte = static_cast<unsigned char>(c);
    // The cast to unsigned char makes bytes 0x80 and above count as unprintable; TAB is kept so
    // that field boundaries stay visible.
    if (byte != '\t' && (byte < 0x20 || byte >= 0x7f)) c = '.';
  }
  if (text_.size() > kPrintableLimit) shown += "...";
  return shown;
}

// ---------------------------------------------------------------------------------

bool ParseDecimal(std::string_view text, int64_t min, int64_t max, int64_t& value) {
  // Only one leading '-' is allowed: no '+' and no spaces. Leading zeros are accepted ("007" is
  // 7), and "-0" is 0.
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  // An empty text, or a lone "-", fails here.
  if (text.empty() || text.size() > 19) return false;
  uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
  }
  // 19 digits stay below 2^64; anything beyond INT64_MAX is out of every range.
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return false;
  const int64_t parsed =
      negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  if (parsed < min || parsed > max) return false;
  value = parsed;
  return true;
}

bool ParseAddress(std::string_view text, std::string& ip, uint16_t& port) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string ipText(text.substr(0, colon));
  platform::Ipv4Address address = 0;
  int64_t number = 0;
  // The resolver-free parser accepts exactly four dotted decimals.
  if (ipText.empty() || !platform::ParseIpv4(ipText, address) ||
      !ParseDecimal(text.substr(colon + 1), 1, 65535, number) || text[colon + 1] == '-') {
    return false;
  }
  ip = ipText;
  port = static_cast<uint16_t>(number);
  return true;
}

std::string FormatAddress(const std::string& ip, uint16_t port) {
  return ip + ":" + std::to_string(port);
}

bool ParsePeerString(std::string_view text, PeerRecord& peer) {
  PeerRecord parsed;
  const size_t semicolon = text.find(';');
  if (!ParseAddress(text.substr(0, semicolon), parsed.publicIp, parsed.publicPort)) return false;
  if (semicolon != std::string_view::npos &&
      !ParseAddress(text.substr(semicolon + 1), parsed.localIp, parsed.localPort)) {
    parsed.localIp.clear();
    parsed.localPort = 0;
  }
  // The whole record is replaced, so any other field of `peer` returns to its default.
  peer = std::move(parsed);
  return true;
}

// Spaces are skipped wherever they appear, so leading, doubled and trailing spaces are accepted,
// and an all-space text gives no ids. One bad token rejects the whole list and leaves `ids`
// unchanged.
bool ParseIdList(std::string_view text, std::vector<BlockId>& ids) {
  std::vector<BlockId> parsed;
  size_t position = 0;
  while (position < text.size()) {
    if (text[position] == ' ') {
      ++position;
      continue;
    }
    size_t end = text.find(' ', position);
    if (end == std::string_view::npos) end = text.size();
    int64_t id = 0;
    if (!ParseDecimal(text.substr(position, end - position), 1, INT_MAX, id)) return false;
    parsed.push_back(BlockId(static_cast<int>(id)));
    position = end;
  }
  ids = std::move(parsed);
  return true;
}

// Each id gets a leading space, which is the form ParseIdList reads; an empty vector gives "".
std::string FormatIdList(const std::vector<BlockId>& ids) {
  std::string text;
  for (BlockId id : ids) {
    text += ' ';
    text += std::to_string(id.Value());
  }
  return text;
}

bool IsValidFileKey(std::string_view key) {
  if (key.empty() || key.size() > kMaxFileKeyLength) return false;
  for (char c : key) {
    const auto byte = static_cast<unsigned char>(c);
    // Refusing space, TAB and control bytes keeps a key from holding the field separator, so
    // splitting at TABs stays unambiguous.
    if (byte <= 0x20 || byte >= 0x7f) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------

std::string BuildMessage(MessageType type, const std::vector<std::string_view>& fields) {
  // Fields are copied as they are: a field holding a TAB arrives as several fields.
  std::string text = MessageName(type);
  for (std::string_view field : fields) {
    text += kTab;
    text += field;
  }
  return text;
}

std::string BuildShareRsrc(const std::string& token, const std::string& fileKey,
                           const std::vector<BlockId>& ids) {
  // An empty id list stands for the whole file and is sent as "FULL"; the "PARTIAL" list begins
  // with a space.
  if (ids.empty()) return BuildMessage(MessageType::kShareRsrc, {token, fileKey, "FULL"});
  const std::string list = FormatIdList(ids);
  return BuildMessage(MessageType::kShareRsrc, {token, fileKey, "PARTIAL", list});
}

std::string BuildMakeHole(const std::string& localAddress, const std::string& targetPublic) {
  return BuildMessage(MessageType::kMakeHole, {localAddress, targetPublic});
}

std::string BuildQueryRsrc(const std::string& fileKey, BlockId blockId) {
  const std::string id = std::to_string(blockId.Value());
  return BuildMessage(MessageType::kQueryRsrc, {fileKey, id});
}

size_t WriteReadFile(char* out, size_t room, std::string_view fileKey, int64_t offset,
                     int64_t length) {
  // The %.*s takes the key's length because a string_view need not end in a NUL.
  const int written = std::snprintf(out, room, "%s\t%.*s\t%lld\t%lld",
                                    MessageName(MessageType::kReadFile),
                                    static_cast<int>(fileKey.size()), fileKey.data(),
                                    static_cast<long long>(offset), static_cast<long long>(length));
  // A result of room or more means snprintf truncated the output, so room must be at least the
  // message length plus one for the terminator.
  return written > 0 && static_cast<size_t>(written) < room ? static_cast<size_t>(written) : 0;
}

std::string BuildReadFile(const std::string& fileKey, int64_t offset, int64_t length) {
  std::string text(MessageName(MessageType::kReadFile));
  // Adding 64 bytes covers the three TABs and two 64-bit numbers of at most 20 characters each.
  text.resize(text.size() + fileKey.size() + 64);
  // The room is size() + 1 because the string's terminator slot takes snprintf's NUL. Then the
  // string is cut to the bytes written: with the key "k", offset 0 and length 10 it grows to 74
  // and ends as 16 bytes, "READ_FILE\tk\t0\t10".
  text.resize(WriteReadFile(text.data(), text.size() + 1, fileKey, offset, length));
  return text;
}

std::string BuildTestSpeed(int size) {
  const std::string sizeText = std::to_string(size);
  return BuildMessage(MessageType::kTestSpeed, {sizeText});
}

std::string BuildTestSpeedRes(int64_t size) {
  std::string text = MessageName(MessageType::kTestSpeedRes);
  const int64_t room = static_cast<int64_t>(kMaxDatagram - text.size() - 1);
  // The limit on fill keeps name, TAB and filler within one datagram. A size of 100 gives 99 'A's;
  // a size of 71680 gives 71679, cut to 65507 - 14 - 1 = 65492; a size of 1 gives 0, so only the
  // bare name is sent.
  const int64_t fill = std::min(std::min(size, kMaxAnswerBytes) - 1, room);
  if (fill < 1) return text;
  text += kTab;
  text.append(static_cast<size_t>(fill), 'A');
  return text;
}

size_t WriteReadFileResHeader(char* out, size_t room, std::string_view fileKey, int64_t offset) {
  // The header ends in a TAB, and the answer's data follows it directly.
  const int written = std::snprintf(out, room, "%s\tOK\t%.*s\t%lld\t",
                                    MessageName(MessageType::kReadFileRes),
                                    static_cast<int>(fileKey.size()), fileKey.data(),
                                    static_cast<long long>(offset));
  return written > 0 && static_cast<size_t>(written) < room ? static_cast<size_t>(written) : 0;
}

std::string BuildReadFileResHeader(const std::string& fileKey, int64_t offset) {
  std::string text(MessageName(MessageType::kReadFileRes));
  text.resize(text.size() + fileKey.size() + 64);
  text.resize(WriteReadFileResHeader(text.data(), text.size() + 1, fileKey, offset));
  return text;
}

std::string BuildReadFileResFailed() {
  // The receiver treats any status other than "OK" or "END" as a failure.
  return BuildMessage(MessageType::kReadFileRes, {"FD"});
}

std::string BuildQueryFinblkRes(bool full, const std::vector<BlockId>& ids) {
  if (full) return BuildMessage(MessageType::kQueryFinblkRes, {"FULL"});
  const std::string list = FormatIdList(ids);
  return BuildMessage(MessageType::kQueryFinblkRes, {"PARTIAL", list});
}

int64_t ReadAnswerRoom(const std::string& fileKey, int64_t offset) {
  // The header is built to measure it. For the key "k" and offset 0, "READ_FILE_RES\tOK\tk\t0\t"
  // is 21 bytes, leaving 65486 for data, which is below kMaxAnswerBytes.
  const size_t header = BuildReadFileResHeader(fileKey, offset).size();
  if (header >= kMaxDatagram) return 0;
  return std::min<int64_t>(kMaxAnswerBytes, static_cast<int64_t>(kMaxDatagram - header));
}

// ---------------------------------------------------------------------------------

bool ParseWelcomeLogin(const CP2PMessage& message, WelcomeLogin& welcome) {
  // Fields after the third are ignored.
  if (message.Type() != MessageType::kWelcome || message.FieldCount() < 3) return false;
  WelcomeLogin parsed;
  int64_t number = 0;
  if (!ParseAddress(message.Field(1), parsed.publicIp, parsed.publicPort)) return false;
  parsed.token = std::string(message.Field(2));
  // The third field must be an integer, but its value is not stored.
  if (parsed.token.empty() || !ParseDecimal(message.Field(3), INT64_MIN, INT64_MAX, number)) {
    return false;
  }
  welcome = std::move(parsed);
  return true;
}

bool IsUnknowPeer(const CP2PMessage& message) {
  return message.Type() == MessageType::kWelcome && message.FieldCount() >= 1 &&
         message.Field(1) == kResultUnknowPeer;
}

bool ParseMakeHoleRequest(const CP2PMessage& message, PeerRecord& requester) {
  return message.Type() == MessageType::kMakeHole && message.FieldCount() >= 1 &&
         ParsePeerString(message.Field(1), requester);
}

bool ParseFinHole(const CP2PMessage& message, std::string& ip, uint16_t& port) {
  return message.Type() == MessageType::kFinHole && message.FieldCount() >= 1 &&
         ParseAddress(message.Field(1), ip, port);
}

bool ParseQueryRsrcRes(const CP2PMessage& message, std::vector<PeerRecord>& peers, int& rejected) {
  if (message.Type() != MessageType::kQueryRsrcRes) return false;
  // Unlike the other parsers, this one clears both outputs before parsing. An answer with no
  // fields is still accepted and gives an empty list.
  peers.clear();
  rejected = 0;
  for (size_t i = 1; i <= message.FieldCount(); ++i) {
    PeerRecord peer;
    if (ParsePeerString(message.Field(i), peer)) {
      peers.push_back(std::move(peer));
    } else {
      ++rejected;
    }
  }
  return true;
}

// The fields of a datagram of `type` (what follows its name and TAB); false when the
// datagram is of another type or has no fields.
static bool FieldsOf(std::string_view datagram, MessageType type, std::string_view& fields) {
  const std::string_view name = MessageName(type);
  // The name must be followed by a TAB, so a bare name, or a longer name that starts with this
  // one, is refused.
  if (datagram.size() <= name.size() || datagram.substr(0, name.size()) != name ||
      datagram[name.size()] != kTab) {
    return false;
  }
  fields = datagram.substr(name.size() + 1);
  return true;
}

bool ParseReadFileView(std::string_view datagram, ReadFileRequestView& request) {
  std::string_view rest;
  if (!FieldsOf(datagram, MessageType::kReadFile, rest)) return false;
  std::string_view fields[3];
  // The first two fields must each end in a TAB; the third runs to the next TAB, so any fourth
  // field is ignored, as in "READ_FILE\tk\t0\t10\tx", which reads a length of 10.
  for (size_t i = 0; i < 3; ++i) {
    const size_t tab = rest.find(kTab);
    if (tab == std::string_view::npos && i < 2) return false;
    fields[i] = rest.substr(0, tab);
    rest = tab == std::string_view::npos ? std::string_view() : rest.substr(tab + 1);
  }
  ReadFileRequestView parsed;
  if (!IsValidFileKey(fields[0]) || !ParseDecimal(fields[1], 0, kMaxOffset, parsed.offset) ||
      !ParseDecimal(fields[2], 0, INT_MAX, parsed.length)) {
    return false;
  }
  parsed.fileKey = fields[0];
  request = parsed;
  return true;
}

bool ParseReadFile(const CP2PMessage& message, ReadFileRequest& request) {
  ReadFileRequestView view;
  // Text() is parsed again by the view parser, and the key is then copied because the view points
  // into the message.
  if (message.Type() != MessageType::kReadFile || !ParseReadFileView(message.Text(), view)) {
    return false;
  }
  ReadFileRequest parsed;
  parsed.fileKey = std::string(view.fileKey);
  parsed.offset = view.offset;
  parsed.length = view.length;
  request = std::move(parsed);
  return true;
}

bool ParseReadFileResView(std::string_view datagram, ReadFileAnswerView& answer) {
  std::string_view rest;
  if (!FieldsOf(datagram, MessageType::kReadFileRes, rest)) return false;
  // The next field; false when no TAB followed it (it was the last one).
  auto next = [&rest](std::string_view& field) {
    const size_t tab = rest.find(kTab);
    field = rest.substr(0, tab);
    if (tab == std::string_view::npos) {
      rest = {};
      return false;
    }
    rest.remove_prefix(tab + 1);
    return true;
  };
  ReadFileAnswerView parsed;
  std::string_view status;
  const bool more = next(status);
  // "END" and any unknown status are accepted without checking a key or an offset; only "OK" has
  // fields that are checked.
  if (status == "END") {
    parsed.status = ReadFileAnswer::Status::kEnd;
  } else if (status != "OK") {
    parsed.status = ReadFileAnswer::Status::kFailed;
  } else {
    // "OK" key offset, then a TAB and the data (which may be empty).
    std::string_view key;
    std::string_view offset;
    // An "OK" answer needs a TAB after the status, the key and the offset.
    // "READ_FILE_RES\tOK\tk\t5\tab\tc" gives the key "k", offset 5 and the data "ab\tc", while an
    // answer ending at "\t5" is refused.
    if (!more || !next(key) || !next(offset) || !IsValidFileKey(key) ||
        !ParseDecimal(offset, 0, kMaxOffset, parsed.offset)) {
      return false;
    }
    parsed.status = ReadFileAnswer::Status::kOk;
    parsed.fileKey = key;
    parsed.data = rest;
  }
  answer = parsed;
  return true;
}

bool ParseReadFileRes(const CP2PMessage& message, ReadFileAnswer& answer) {
  ReadFileAnswerView view;
  if (message.Type() != MessageType::kReadFileRes || !ParseReadFileResView(message.Text(), view)) {
    return false;
  }
  ReadFileAnswer parsed;
  parsed.status = view.status;
  parsed.offset = view.offset;
  parsed.fileKey = std::string(view.fileKey);
  // The data stays a view into the message's text and is only valid while `message` lives.
  parsed.data = view.data;
  answer = std::move(parsed);
  return true;
}

bool ParseTestSpeed(const CP2PMessage& message, int64_t& size) {
  // Negative sizes pass here; BuildTestSpeedRes turns any size below 2 into the bare answer.
  return message.Type() == MessageType::kTestSpeed && message.FieldCount() >= 1 &&
         ParseDecimal(message.Field(1), INT_MIN, INT_MAX, size);
}

bool ParseQueryFinblk(const CP2PMessage& message, std::string& fileKey) {
  if (message.Type() != MessageType::kQueryFinblk || message.FieldCount() < 1 ||
      !IsValidFileKey(message.Field(1))) {
    return false;
  }
  fileKey = std::string(message.Field(1));
  return true;
}

bool ParseQueryFinblkRes(const CP2PMessage& message, bool& full, std::vector<BlockId>& ids) {
  if (message.Type() != MessageType::kQueryFinblkRes || message.FieldCount() < 1) return false;
  // "FULL" clears `ids` so that no earlier list stays behind.
  if (message.Field(1) == "FULL") {
    full = true;
    ids.clear();
    return true;
  }
  if (message.Field(1) != "PARTIAL") return false;
  std::vector<BlockId> parsed;
  // "PARTIAL" with no second field, or with an empty one, is accepted as an empty list.
  if (message.FieldCount() >= 2 && !ParseIdList(message.Field(2), parsed)) return false;
  full = false;
  ids = std::move(parsed);
  return true;
}

}  // namespace p2p
