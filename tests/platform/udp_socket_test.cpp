#include "platform/udp_socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using platform::UdpBatch;
using platform::UdpEndpoint;
using platform::UdpSocket;

platform::Ipv4Address Loopback() {
  platform::Ipv4Address address = 0;
  platform::ParseIpv4("127.0.0.1", address);
  return address;
}

// A socket on loopback with a port the system picked.
struct BoundSocket {
  UdpSocket socket;
  UdpEndpoint address;

  BoundSocket() {
    EXPECT_TRUE(socket.Open() && socket.Bind(Loopback(), 0) && socket.LocalEndpoint(address) &&
                socket.SetReceiveTimeout(5000) && socket.SetReceiveBuffer(4 * 1024 * 1024));
  }
};

// A datagram that names its place in the sequence in every byte, so that a byte from
// a neighbour, a lost one or a swapped order shows.
std::string Datagram(size_t index, size_t length) {
  std::string text(length, '\0');
  for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>((index * 131 + i * 7) & 0xff);
  if (length >= 4) text.replace(0, 4, std::to_string(1000 + index % 9000));
  return text;
}

struct Staged {
  size_t receiver;  // which of the receivers it goes to
  std::string bytes;
};

// Stages `datagrams` into a batch (one slot each) and sends them with one SendMany.
void SendAll(UdpSocket& sender, const std::vector<Staged>& datagrams,
             const std::vector<UdpEndpoint>& receivers, size_t slot) {
  UdpBatch batch(datagrams.size(), slot);
  for (const Staged& datagram : datagrams) {
    char* out = batch.StageBuffer();
    ASSERT_NE(out, nullptr);
    std::copy(datagram.bytes.begin(), datagram.bytes.end(), out);
    batch.Commit(datagram.bytes.size(), receivers[datagram.receiver]);
  }
  ASSERT_TRUE(sender.SendMany(batch));
  EXPECT_EQ(batch.Size(), 0u);
}

// What a plain socket (one receive per datagram) gets: `count` datagrams.
std::vector<std::string> ReceivePlainly(UdpSocket& socket, size_t count) {
  std::vector<std::string> got;
  std::vector<char> buffer(70000);
  UdpEndpoint from;
  for (size_t i = 0; i < count; ++i) {
    const long length = socket.ReceiveFrom(buffer.data(), buffer.size(), from);
    if (length < 0) break;
    got.emplace_back(buffer.data(), static_cast<size_t>(length));
  }
  return got;
}

// What ReceiveMany hands out until `count` datagrams came or nothing more comes.
std::vector<std::string> ReceiveBatched(UdpSocket& socket, UdpBatch& batch, size_t count,
                                        const UdpEndpoint& sender) {
  std::vector<std::string> got;
  while (got.size() < count && socket.WaitReadable(5000)) {
    const int received = socket.ReceiveMany(batch);
    if (received < 0) break;
    for (size_t i = 0; i < static_cast<size_t>(received); ++i) {
      EXPECT_EQ(batch.Peer(i), sender);
      got.emplace_back(batch.Data(i), batch.Length(i));
    }
  }
  return got;
}

std::vector<std::string> SentTo(const std::vector<Staged>& datagrams, size_t receiver) {
  std::vector<std::string> expected;
  for (const Staged& datagram : datagrams) {
    if (datagram.receiver == receiver) expected.push_back(datagram.bytes);
  }
  return expected;
}

std::vector<std::string> AllBytes(const std::vector<Staged>& datagrams) {
  std::vector<std::string> bytes;
  for (const Staged& datagram : datagrams) bytes.push_back(datagram.bytes);
  return bytes;
}

struct BatchCase {
  const char* name;
  // Lengths, with the receiver of each (0 or 1).
  std::vector<std::pair<size_t, size_t>> lengths;
  // Sends of several datagrams at once the system should have been handed.
  size_t runs;
};

std::vector<Staged> Build(const BatchCase& c) {
  std::vector<Staged> datagrams;
  for (size_t i = 0; i < c.lengths.size(); ++i) {
    datagrams.push_back(Staged{c.lengths[i].second, Datagram(i, c.lengths[i].first)});
  }
  return datagrams;
}

std::vector<std::pair<size_t, size_t>> Repeat(size_t length, size_t count, size_t receiver = 0) {
  return std::vector<std::pair<size_t, size_t>>(count, {length, receiver});
}

std::vector<std::pair<size_t, size_t>> Join(std::vector<std::pair<size_t, size_t>> a,
                                            const std::vector<std::pair<size_t, size_t>>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<BatchCase>& BatchCases() {
  static const std::vector<BatchCase> cases = {
      {"one length to one peer", Repeat(1030, 16), 1},
      {"a shorter last datagram ends the run", Join(Repeat(1031, 5), Repeat(700, 1)), 1},
      {"a longer datagram starts a new run", Join(Repeat(1030, 3), Repeat(1031, 3)), 2},
      {"a shorter datagram in the middle",
       Join(Join(Repeat(80, 4), Repeat(60, 1)), Repeat(80, 4)), 2},
      {"peers alternate: no run",
       {{500, 0}, {500, 1}, {500, 0}, {500, 1}, {500, 0}, {500, 1}}, 0},
      {"runs to two peers", Join(Repeat(1030, 7, 0), Repeat(1030, 9, 1)), 2},
      {"more than one send takes", Repeat(1030, 130), 3},
      {"more bytes than one datagram may hold", Repeat(1400, 60), 2},
      {"datagrams over a frame go one by one", Repeat(2000, 4), 0},
      {"an empty datagram stays one", {{90, 0}, {90, 0}, {0, 0}, {90, 0}, {90, 0}}, 2},
      {"a single datagram", Repeat(1030, 1), 0},
  };
  return cases;
}

TEST(UdpSocketSendManyTest, RunsArriveAsTheSameDatagramsInOrder) {
  for (const BatchCase& c : BatchCases()) {
    SCOPED_TRACE(c.name);
    BoundSocket sender;
    BoundSocket first;
    BoundSocket second;
    const std::vector<Staged> datagrams = Build(c);
    SendAll(sender.socket, datagrams, {first.address, second.address}, 2048);
    EXPECT_EQ(sender.socket.CoalescedSends(), c.runs);
    EXPECT_FALSE(sender.socket.SendsSingly());
    for (size_t receiver : {0u, 1u}) {
      UdpSocket& socket = receiver == 0 ? first.socket : second.socket;
      const std::vector<std::string> expected = SentTo(datagrams, receiver);
      EXPECT_EQ(ReceivePlainly(socket, expected.size()), expected) << "receiver " << receiver;
      EXPECT_FALSE(socket.WaitReadable(0)) << "receiver " << receiver << " got more";
    }
  }
}

TEST(UdpSocketSendManyTest, SendsOneByOneOnceTheSystemRefusesRuns) {
  BoundSocket sender;
  BoundSocket receiver;
  // Without checksums the system refuses runs but sends single datagrams.
  const int on = 1;
  ASSERT_EQ(::setsockopt(sender.socket.Handle(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof(on)), 0);
  for (const BatchCase& c : BatchCases()) {
    SCOPED_TRACE(c.name);
    const std::vector<Staged> datagrams = Build(c);
    SendAll(sender.socket, datagrams, {receiver.address, receiver.address}, 2048);
    EXPECT_EQ(ReceivePlainly(receiver.socket, datagrams.size()), AllBytes(datagrams));
    EXPECT_FALSE(receiver.socket.WaitReadable(0));
  }
  EXPECT_TRUE(sender.socket.SendsSingly());
  EXPECT_EQ(sender.socket.CoalescedSends(), 0u);
}

// A receiver that has asked the system for runs with its first ReceiveMany.
class UdpSocketReceiveManyTest : public ::testing::Test {
 protected:
  UdpBatch& AskForRuns(size_t count, size_t slot) {
    batch_ = std::make_unique<UdpBatch>(count, slot);
    // Nothing waits yet.
    EXPECT_EQ(receiver_.socket.ReceiveMany(*batch_), 0);
    return *batch_;
  }
  std::vector<std::string> Receive(size_t count) {
    return ReceiveBatched(receiver_.socket, *batch_, count, sender_.address);
  }

  BoundSocket sender_;
  BoundSocket receiver_;
  std::unique_ptr<UdpBatch> batch_;
};

TEST_F(UdpSocketReceiveManyTest, SplitsRunsIntoOneDatagramPerEntry) {
  AskForRuns(64, 2048);
  for (const BatchCase& c : BatchCases()) {
    SCOPED_TRACE(c.name);
    const size_t coalescedBefore = receiver_.socket.CoalescedReceives();
    // Every datagram to one receiver: the cases' runs to two peers become longer runs.
    const std::vector<Staged> datagrams = Build(c);
    SendAll(sender_.socket, datagrams, {receiver_.address, receiver_.address}, 2048);
    EXPECT_EQ(Receive(datagrams.size()), AllBytes(datagrams));
    EXPECT_FALSE(receiver_.socket.WaitReadable(0));
    // On loopback a run sent at once arrives at once.
    if (c.runs > 0) {
      EXPECT_GT(receiver_.socket.CoalescedReceives(), coalescedBefore);
    }
  }
}

TEST_F(UdpSocketReceiveManyTest, SingleDatagramsAndCutsStayAsBefore) {
  AskForRuns(4, 1000);
  // More datagrams than the batch's capacity, one of them longer than a slot.
  const std::vector<size_t> lengths = {10, 1000, 1500, 1, 999, 300, 64};
  std::vector<std::string> expected;
  for (size_t i = 0; i < lengths.size(); ++i) {
    const std::string datagram = Datagram(i, lengths[i]);
    ASSERT_TRUE(sender_.socket.SendTo(datagram, receiver_.address));
    expected.push_back(datagram.substr(0, 1000));
  }
  EXPECT_EQ(Receive(expected.size()), expected);
  EXPECT_EQ(receiver_.socket.CoalescedReceives(), 0u);
}

TEST_F(UdpSocketReceiveManyTest, ReceiveFromGivesTheFirstDatagramOfARun) {
  AskForRuns(8, 2048);
  const std::vector<Staged> datagrams = Build(BatchCase{"", Repeat(600, 5), 1});
  SendAll(sender_.socket, datagrams, {receiver_.address}, 2048);
  ASSERT_EQ(sender_.socket.CoalescedSends(), 1u);
  // Never the run's bytes run together as one datagram.
  EXPECT_EQ(ReceivePlainly(receiver_.socket, 1), std::vector<std::string>{datagrams[0].bytes});
}

}  // namespace
