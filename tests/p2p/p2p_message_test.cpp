/*
 * Pins the P2P wire format from both sides. Builders must produce exact text, and
 * CP2PMessage::Parse followed by each typed parser must accept or refuse listed rows. Between
 * these sit the name table, tab splitting, decimal and address parsing, and peer strings and id
 * lists. The last test mutates valid datagrams with a fixed seed and runs every parser on each
 * result, asserting only bounds, so it repeats the same inputs on each run. No state is shared
 * between tests.
 */
#include "p2p/message.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/support/block_ids.h"

namespace p2p {
namespace {

using kttest::Ids;

TEST(P2PMessageTest, NamesRoundTripAndUnknownNamesAreNumberZero) {
  // Walks every type value from 1 up to kQueryFinblkRes. The loop therefore relies on the types in
  // that range being numbered without gaps, and on kQueryFinblkRes staying last.
  for (int i = 1; i <= static_cast<int>(MessageType::kQueryFinblkRes); ++i) {
    const auto type = static_cast<MessageType>(i);
    EXPECT_EQ(TypeOfName(MessageName(type)), type) << MessageName(type);
  }
  // Lookup is exact: a misspelled name, a name outside the table and a lowercase form all map to
  // kUnknown.
  EXPECT_EQ(TypeOfName("UNKONW"), MessageType::kUnknown);
  EXPECT_EQ(TypeOfName("MSG_DUMMY"), MessageType::kUnknown);
  EXPECT_EQ(TypeOfName("login"), MessageType::kUnknown);
  // A 60-letter run with no tab is one name that nobody knows. Parse still returns a message,
  // typed unknown.
  EXPECT_EQ(CP2PMessage::Parse(std::string(60, 'A')).Type(), MessageType::kUnknown);
  EXPECT_STREQ(MessageName(MessageType::kConnectRe), "P2P_CONNECT_RE");
}

TEST(P2PMessageTest, SplitsFieldsAtTabsAndKeepsEmptyOnes) {
  // Each tab starts a field. Two adjacent tabs give an empty field rather than being merged, so
  // the fields are "key", "" and "7".
  const CP2PMessage message = CP2PMessage::Parse("QUERY_RSRC\tkey\t\t7");
  EXPECT_EQ(message.Type(), MessageType::kQueryRsrc);
  ASSERT_EQ(message.FieldCount(), 3u);
  EXPECT_EQ(message.Field(1), "key");
  EXPECT_EQ(message.Field(2), "");
  EXPECT_EQ(message.Field(3), "7");
  // Asking past the last field returns an empty string instead of failing.
  EXPECT_EQ(message.Field(4), "");
  // Rest keeps the raw text from the start of field 2 to the end, tabs included. Field 2 is empty,
  // so this is "\t7".
  EXPECT_EQ(message.Rest(2), "\t7");
  EXPECT_EQ(CP2PMessage::Parse("LOGIN").FieldCount(), 0u);
  // Empty input parses to the unknown type rather than failing.
  EXPECT_EQ(CP2PMessage::Parse("").Type(), MessageType::kUnknown);
}

TEST(P2PMessageTest, BuildsEveryClientMessage) {
  // built is made when the array is initialised and compared with the exact wire text. The rows
  // pin several rules. PARTIAL ids go as one field with a space before each id. An empty PARTIAL
  // list still ends in a tab. FULL drops its ids. The read header ends in a tab, so data is
  // appended directly. TEST_SPEED_RES pads one byte less than asked (4 gives "AAA"), and 0 or 1
  // give the bare name.
  struct Case {
    std::string built;
    std::string expected;
  } cases[] = {
      {BuildMessage(MessageType::kLogin), "LOGIN"},
      {BuildMessage(MessageType::kHeartBeat, {"tok"}), "HEART_BEAT\ttok"},
      {BuildShareRsrc("tok", "abc", {}), "SHARE_RSRC\ttok\tabc\tFULL"},
      {BuildShareRsrc("tok", "abc", Ids({1, 2, 3})), "SHARE_RSRC\ttok\tabc\tPARTIAL\t 1 2 3"},
      {BuildMakeHole("10.0.0.2:4000", "198.51.100.7:5000"),
       "MAKE_HOLE\t10.0.0.2:4000\t198.51.100.7:5000"},
      {BuildMessage(MessageType::kFinHole, {"198.51.100.7:5000"}), "FIN_HOLE\t198.51.100.7:5000"},
      {BuildQueryRsrc("abc", BlockId(12)), "QUERY_RSRC\tabc\t12"},
      {BuildMessage(MessageType::kTrash), "P2P_TRASH"},
      {BuildMessage(MessageType::kConnect), "P2P_CONNECT"},
      {BuildMessage(MessageType::kConnectRe), "P2P_CONNECT_RE"},
      {BuildTestSpeed(1024), "TEST_SPEED\t1024"},
      {BuildTestSpeedRes(0), "TEST_SPEED_RES"},
      {BuildTestSpeedRes(1), "TEST_SPEED_RES"},
      {BuildTestSpeedRes(4), "TEST_SPEED_RES\tAAA"},
      {BuildReadFile("abc", 1000, 1000), "READ_FILE\tabc\t1000\t1000"},
      {BuildReadFileResHeader("abc", 5), "READ_FILE_RES\tOK\tabc\t5\t"},
      {BuildReadFileResFailed(), "READ_FILE_RES\tFD"},
      {BuildMessage(MessageType::kQueryFinblk, {"abc"}), "QUERY_FINBLK\tabc"},
      {BuildQueryFinblkRes(true, Ids({4})), "QUERY_FINBLK_RES\tFULL"},
      {BuildQueryFinblkRes(false, Ids({4, 9})), "QUERY_FINBLK_RES\tPARTIAL\t 4 9"},
      {BuildQueryFinblkRes(false, {}), "QUERY_FINBLK_RES\tPARTIAL\t"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.built, c.expected);
}

TEST(P2PMessageTest, AnswersAlwaysFitOneDatagram) {
  // Asked for the old 70 KiB limit, the whole datagram must still fit.
  EXPECT_EQ(BuildTestSpeedRes(100000).size(), kMaxDatagram);
  // Below the cap the answer follows the asked size: 15 bytes of name and tab plus 1023 padding
  // for 1024. A larger ask is clipped to exactly kMaxDatagram, not refused.
  EXPECT_EQ(BuildTestSpeedRes(1024).size(), std::string("TEST_SPEED_RES\t").size() + 1023);
  const std::string key(32, 'f');
  // The offset 2^40 has 13 decimal digits, so with a 32-character key the header is long. Header
  // plus room still equals kMaxDatagram, meaning room shrinks as the header grows.
  const int64_t room = ReadAnswerRoom(key, int64_t{1} << 40);
  EXPECT_EQ(BuildReadFileResHeader(key, int64_t{1} << 40).size() + room, kMaxDatagram);
  EXPECT_LT(room, kMaxAnswerBytes);
}

TEST(P2PMessageTest, DecimalsAndAddresses) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  } decimals[] = {{"0", true, 0},
                  {"42", true, 42},
                  {"-3", true, -3},
                  {"", false, 0},
                  {"-", false, 0},
                  {"4x", false, 0},
                  {" 4", false, 0},
                  {"+4", false, 0},
                  {"99999999999999999999", false, 0},
                  {"9223372036854775807", true, INT64_MAX},
                  {"9223372036854775808", false, 0}};
  // Only an optional leading minus and digits parse. Empty input, a lone minus, a space, a plus or
  // trailing junk fail. Overflow fails rather than wrapping: INT64_MAX parses, one more does not.
  for (const auto& c : decimals) {
    // -99 differs from every expected value, so a success that left the output untouched would
    // show.
    int64_t value = -99;
    EXPECT_EQ(ParseDecimal(c.text, INT64_MIN, INT64_MAX, value), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
  int64_t value = 0;
  // A well-formed number above the caller's upper bound still fails.
  EXPECT_FALSE(ParseDecimal("11", 0, 10, value));

  struct AddressCase {
    const char* text;
    bool ok;
    const char* ip;
    uint16_t port;
  } addresses[] = {{"10.0.0.1:80", true, "10.0.0.1", 80},
                   {"10.0.0.1:65535", true, "10.0.0.1", 65535},
                   {"10.0.0.1:65536", false, "", 0},
                   {"10.0.0.1:0", false, "", 0},
                   {"10.0.0.1:-1", false, "", 0},
                   {"10.0.0.1", false, "", 0},
                   {"10.0.0:80", false, "", 0},
                   {"host.example:80", false, "", 0},
                   {":80", false, "", 0},
                   {"10.0.0.1:", false, "", 0},
                   {"10.0.0.1:8x", false, "", 0}};
  // An address needs four dotted IPv4 parts, a colon and a port from 1 to 65535. A host name, a
  // three-part address, port 0, 65536 or -1, a missing port and trailing junk all fail.
  for (const auto& c : addresses) {
    std::string ip;
    uint16_t port = 0;
    EXPECT_EQ(ParseAddress(c.text, ip, port), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(ip, c.ip);
      EXPECT_EQ(port, c.port);
    }
  }
}

TEST(P2PMessageTest, PeerStringsAndIdLists) {
  PeerRecord peer;
  // A peer string is public address, then a semicolon, then local address.
  ASSERT_TRUE(ParsePeerString("198.51.100.7:5000;10.0.0.2:4000", peer));
  EXPECT_EQ(peer.PublicAddress(), "198.51.100.7:5000");
  EXPECT_EQ(peer.localIp, "10.0.0.2");
  EXPECT_EQ(peer.localPort, 4000);
  // A bad local part is dropped, and the parse succeeds with localIp empty. A bad public part, as
  // the next line shows, fails the whole string.
  ASSERT_TRUE(ParsePeerString("198.51.100.7:5000;garbage", peer));
  EXPECT_TRUE(peer.localIp.empty());
  EXPECT_FALSE(ParsePeerString("garbage;10.0.0.2:4000", peer));

  std::vector<BlockId> ids;
  // Each id is preceded by a space, the same form FormatIdList writes back. An empty string is
  // accepted as an empty list.
  ASSERT_TRUE(ParseIdList(" 1 2 30", ids));
  EXPECT_EQ(ids, Ids({1, 2, 30}));
  EXPECT_EQ(FormatIdList(ids), " 1 2 30");
  ASSERT_TRUE(ParseIdList("", ids));
  EXPECT_TRUE(ids.empty());
  // Zero, negatives, trailing junk, 2147483648 and a tab in place of the space are all refused.
  for (const char* bad : {" 0", " -1", " 1x", " 2147483648", " 1\t2"}) {
    EXPECT_FALSE(ParseIdList(bad, ids)) << bad;
  }
}

// One row per received message: does it parse, and what came out.
TEST(P2PMessageTest, ReceivedMessagesCheckEveryField) {
  struct Case {
    const char* text;
    bool ok;
  };
  // WELCOME needs three fields: an address, a non-empty token and a decimal. The same fields under
  // another name fail.
  const Case welcome[] = {{"WELCOME\t198.51.100.7:5000\ttok\t1", true},
                          {"WELCOME\t198.51.100.7:5000\ttok", false},  // two fields fail the start
                          {"WELCOME\tnot-an-address\ttok\t1", false},
                          {"WELCOME\t198.51.100.7:5000\t\t1", false},
                          {"WELCOME\t198.51.100.7:5000\ttok\tx", false},
                          {"HEART_BEAT\t198.51.100.7:5000\ttok\t1", false}};
  for (const Case& c : welcome) {
    WelcomeLogin parsed;
    EXPECT_EQ(ParseWelcomeLogin(CP2PMessage::Parse(c.text), parsed), c.ok) << c.text;
  }
  // True only for WELCOME whose first field is UNKNOW_PEER; another word or no field gives false.
  EXPECT_TRUE(IsUnknowPeer(CP2PMessage::Parse("WELCOME\tUNKNOW_PEER")));
  EXPECT_FALSE(IsUnknowPeer(CP2PMessage::Parse("WELCOME\tOK")));
  EXPECT_FALSE(IsUnknowPeer(CP2PMessage::Parse("WELCOME")));

  // READ_FILE needs a non-empty key the key check accepts, a non-negative offset that is not too
  // large, and a non-negative length. 100000 passes, but 99999999999 is refused outright.
  const Case readFile[] = {{"READ_FILE\tabc\t0\t1000", true},
                           {"READ_FILE\tabc\t0\t100000", true},  // capped when answered
                           {"READ_FILE\tabc\t0", false},
                           {"READ_FILE\tabc\t-1\t10", false},
                           {"READ_FILE\tabc\t10\t-10", false},
                           {"READ_FILE\tabc\t999999999999999999\t10", false},
                           {"READ_FILE\tabc\t0\t99999999999", false},
                           {"READ_FILE\tabc\tx\t10", false},
                           {"READ_FILE\t\t0\t10", false},
                           {"READ_FILE\t../../etc/passwd x\t0\t10", false}};
  for (const Case& c : readFile) {
    ReadFileRequest request;
    EXPECT_EQ(ParseReadFile(CP2PMessage::Parse(c.text), request), c.ok) << c.text;
  }

  // Zero and negative sizes are accepted, since BuildTestSpeedRes bounds whatever comes. Only a
  // missing field, an empty field or a non-decimal fails.
  const Case speed[] = {{"TEST_SPEED\t1024", true}, {"TEST_SPEED\t0", true},
                        {"TEST_SPEED\t-5", true},   {"TEST_SPEED\t", false},
                        {"TEST_SPEED", false},      {"TEST_SPEED\t1e9", false}};
  for (const Case& c : speed) {
    int64_t size = 0;
    EXPECT_EQ(ParseTestSpeed(CP2PMessage::Parse(c.text), size), c.ok) << c.text;
  }

  // PARTIAL may omit its list field entirely, which gives an empty list. A bad id or a word other
  // than FULL or PARTIAL fails.
  const Case finblk[] = {
      {"QUERY_FINBLK_RES\tFULL", true},      {"QUERY_FINBLK_RES\tPARTIAL\t 1 2", true},
      {"QUERY_FINBLK_RES\tPARTIAL", true},   {"QUERY_FINBLK_RES\tPARTIAL\t 1 x", false},
      {"QUERY_FINBLK_RES\tSOME\t 1", false}, {"QUERY_FINBLK_RES", false}};
  for (const Case& c : finblk) {
    bool full = false;
    std::vector<BlockId> ids;
    EXPECT_EQ(ParseQueryFinblkRes(CP2PMessage::Parse(c.text), full, ids), c.ok) << c.text;
  }

  const Case hole[] = {{"FIN_HOLE\t198.51.100.7:5000", true},
                       {"FIN_HOLE", false},
                       {"FIN_HOLE\t198.51.100.7", false}};
  for (const Case& c : hole) {
    std::string ip;
    uint16_t port = 0;
    EXPECT_EQ(ParseFinHole(CP2PMessage::Parse(c.text), ip, port), c.ok) << c.text;
  }
  PeerRecord requester;
  EXPECT_TRUE(ParseMakeHoleRequest(CP2PMessage::Parse("MAKE_HOLE\t198.51.100.7:5000;10.0.0.2:1"),
                                   requester));
  EXPECT_FALSE(ParseMakeHoleRequest(CP2PMessage::Parse("MAKE_HOLE"), requester));
}

TEST(P2PMessageTest, ReadAnswerKeepsBinaryDataAndChecksHeader) {
  std::string text = BuildReadFileResHeader("abc", 2000);
  // Tabs, a NUL and byte 0xff in the payload show that data after the header is taken raw: not
  // split at tabs, not cut at NUL. The length argument keeps the NUL in the string.
  const std::string data("\t\0\xff\tX", 5);
  text += data;
  ReadFileAnswer answer;
  // Kept in a named variable because answer.data is read after parsing; a temporary here would
  // leave it pointing at freed text.
  const CP2PMessage message = CP2PMessage::Parse(text);  // the data points into it
  ASSERT_TRUE(ParseReadFileRes(message, answer));
  EXPECT_EQ(answer.status, ReadFileAnswer::Status::kOk);
  EXPECT_EQ(answer.fileKey, "abc");
  EXPECT_EQ(answer.offset, 2000);
  EXPECT_EQ(answer.data, data);

  // END and FD stand alone, with no key or offset.
  ASSERT_TRUE(ParseReadFileRes(CP2PMessage::Parse("READ_FILE_RES\tEND"), answer));
  EXPECT_EQ(answer.status, ReadFileAnswer::Status::kEnd);
  ASSERT_TRUE(ParseReadFileRes(CP2PMessage::Parse("READ_FILE_RES\tFD"), answer));
  EXPECT_EQ(answer.status, ReadFileAnswer::Status::kFailed);
  // The rows cover four failures. There is no status at all. OK lacks the data field, because the
  // builder's header ends in a tab that is absent here. The offset is negative. The key is empty.
  for (const char* bad : {"READ_FILE_RES", "READ_FILE_RES\tOK\tabc\t5",
                          "READ_FILE_RES\tOK\tabc\t-5\tdata", "READ_FILE_RES\tOK\t\t5\tdata"}) {
    EXPECT_FALSE(ParseReadFileRes(CP2PMessage::Parse(bad), answer)) << bad;
  }
}

TEST(P2PMessageTest, QueryAnswerKeepsValidPeersOnly) {
  std::vector<PeerRecord> peers;
  int rejected = 0;
  // Each field is one peer string. "junk" is dropped and counted, yet the whole parse still
  // succeeds.
  ASSERT_TRUE(ParseQueryRsrcRes(
      CP2PMessage::Parse("QUERY_RSRC_RES\t198.51.100.7:5000;10.0.0.2:4000\tjunk\t203.0.113.9:7"),
      peers, rejected));
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(rejected, 1);
  // Valid peers keep their order, and a peer without a local part is kept.
  EXPECT_EQ(peers[1].PublicAddress(), "203.0.113.9:7");
}

// Mutations of valid datagrams (cut, byte flips, inserted TABs and digits) must never
// crash a parser or make it hand back out-of-range values.
TEST(P2PMessageTest, MutatedDatagramsNeverBreakTheParsers) {
  const std::string seeds[] = {"WELCOME\t198.51.100.7:5000\ttok\t1",
                               "READ_FILE\tabc\t1000\t1000",
                               BuildReadFileResHeader("abc", 5) + "data",
                               "QUERY_FINBLK_RES\tPARTIAL\t 1 2 3",
                               "QUERY_RSRC_RES\t198.51.100.7:5000;10.0.0.2:4000",
                               "TEST_SPEED\t1024",
                               "MAKE_HOLE\t198.51.100.7:5000;10.0.0.2:1",
                               "FIN_HOLE\t198.51.100.7:5000"};
  // The fixed seed makes every run apply the same mutations, so a failure reproduces.
  std::mt19937 random(15);
  const char inserts[] = {'\t', '-', '9', ':', ';', ' ', '\0', '.'};
  for (const std::string& seed : seeds) {
    for (int round = 0; round < 2000; ++round) {
      std::string text = seed;
      // Each round makes one to four edits and stops early once the text is empty.
      const int edits = 1 + static_cast<int>(random() % 4);
      for (int e = 0; e < edits && !text.empty(); ++e) {
        const size_t at = random() % text.size();
        // The four edits are: cut at a random point, overwrite a byte with any value, insert one
        // character that separates fields, numbers or addresses, or insert a run of 1 to 25 nines
        // to push numbers past their limits.
        switch (random() % 4) {
          case 0:
            text.resize(at);
            break;
          case 1:
            text[at] = static_cast<char>(random() % 256);
            break;
          case 2:
            text.insert(at, 1, inserts[random() % sizeof(inserts)]);
            break;
          default:
            text.insert(at, std::string(1 + random() % 25, '9'));
            break;
        }
      }
      // Every parser runs on every mutant whatever its seed, so a mutated READ_FILE also reaches
      // the WELCOME and FIN_HOLE parsers.
      const CP2PMessage message = CP2PMessage::Parse(text);
      WelcomeLogin welcome;
      ReadFileRequest request;
      if (ParseReadFile(message, request)) {
        EXPECT_GE(request.offset, 0);
        EXPECT_LE(request.offset, kMaxOffset);
        EXPECT_GE(request.length, 0);
      }
      ReadFileAnswer answer;
      if (ParseReadFileRes(message, answer) && answer.status == ReadFileAnswer::Status::kOk) {
        EXPECT_GE(answer.offset, 0);
        // The payload can never be longer than the datagram it came from.
        EXPECT_LE(answer.data.size(), text.size());
      }
      bool full = false;
      std::vector<BlockId> ids;
      if (ParseQueryFinblkRes(message, full, ids)) {
        for (BlockId id : ids) EXPECT_TRUE(id.IsValid());
      }
      std::vector<PeerRecord> peers;
      int rejected = 0;
      ParseQueryRsrcRes(message, peers, rejected);
      // Every accepted peer has a nonzero public port, even though rejected fields are only
      // counted.
      for (const PeerRecord& peer : peers) EXPECT_NE(peer.publicPort, 0);
      int64_t size = 0;
      ParseTestSpeed(message, size);
      // Checked whether or not the parse succeeded, so any value size holds must still give an
      // answer within one datagram.
      EXPECT_LE(BuildTestSpeedRes(size).size(), kMaxDatagram);
      ParseWelcomeLogin(message, welcome);
      std::string ip;
      uint16_t port = 0;
      ParseFinHole(message, ip, port);
      PeerRecord requester;
      ParseMakeHoleRequest(message, requester);
      // Results from here on are ignored; these calls only must not crash.
      message.Printable();
    }
  }
}

}  // namespace
}  // namespace p2p
