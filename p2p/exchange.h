// The one request/answer/retry loop of the peer protocol: send a request, wait for
// its answer, try again. The login and every server request, hole punching, the
// connect, a read and the finished-block query all run through it; each says what it
// sends, how long a try waits, whom it hears and what a datagram means to it.
#pragma once

#include <atomic>
#include <functional>

#include "p2p/timed_socket.h"

namespace p2p {

// What a datagram that arrived during a try means to the exchange.
enum class AnswerVerdict {
  kIgnore,   // not for us: go on waiting within the try's time
  kAccept,   // the answer: the exchange succeeded
  kEndTry,   // this try is spoiled: stop waiting and send again
  kGiveUp,   // the answer says no: the exchange failed, no further try
};

struct ExchangePlan {
  int tries = 1;
  int waitMs = 0;  // how long one try waits for its answer
  // Sends the request (and logs as the exchange's own lines say); false when it could
  // not be sent, which moves on to the next try without waiting.
  std::function<bool()> send;
  // Only datagrams from this sender are heard, others dropped unseen; null: anyone.
  const platform::UdpEndpoint* onlyFrom = nullptr;
  // Logged with the error code when a receive fails otherwise than by time-out (only
  // when anyone is heard); null: not logged.
  const char* receiveErrorFormat = nullptr;
  // Called after a try whose wait ran out without an answer; may be empty.
  std::function<void()> tryFailed;
  // The exchange ends (failed) once this is set: before the next try, and within
  // kStopCheckMs while a try waits. May be null (a try then waits its whole time).
  const std::atomic<bool>* stop = nullptr;
};

using AnswerJudge =
    std::function<AnswerVerdict(const CP2PMessage& message, const platform::UdpEndpoint& sender)>;

// How often a try that waits looks at the plan's stop flag.
inline constexpr int kStopCheckMs = 100;

// Runs the exchange on `socket`; true when `judge` accepted an answer.
bool Exchange(CTimedSocket& socket, const ExchangePlan& plan, const AnswerJudge& judge);

}  // namespace p2p
