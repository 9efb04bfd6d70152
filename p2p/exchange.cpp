#include "p2p/exchange.h"

#include <algorithm>
#include <vector>

#include "platform/clock.h"

namespace p2p {

bool Exchange(CTimedSocket& socket, const ExchangePlan& plan, const AnswerJudge& judge) {
  std::vector<char> buffer(kMaxDatagram);
  for (int attempt = 0; attempt < plan.tries; ++attempt) {
    if (plan.stop != nullptr && plan.stop->load()) break;
    if (!plan.send()) continue;
    const uint64_t deadline = platform::TickCount64() + static_cast<uint64_t>(plan.waitMs);
    bool tryOver = false;
    while (!tryOver) {
      if (plan.stop != nullptr) {
        // The wait goes in short steps, so that a task being stopped is not held for
        // the rest of a try (a punch to a peer that never answers waits seconds).
        if (plan.stop->load()) return false;
        const uint64_t now = platform::TickCount64();
        if (now >= deadline) break;
        const int step = static_cast<int>(std::min<uint64_t>(deadline - now, kStopCheckMs));
        if (!socket.WaitReadable(step)) continue;
      }
      CP2PMessage message;
      platform::UdpEndpoint sender;
      const bool received =
          plan.onlyFrom != nullptr
              ? socket.ReceiveFromPeer(*plan.onlyFrom, deadline, buffer, message)
              : socket.ReceiveAny(deadline, buffer, message, sender, plan.receiveErrorFormat);
      if (!received) break;
      if (plan.onlyFrom != nullptr) sender = *plan.onlyFrom;
      switch (judge(message, sender)) {
        case AnswerVerdict::kIgnore:
          break;
        case AnswerVerdict::kAccept:
          return true;
        case AnswerVerdict::kEndTry:
          tryOver = true;
          break;
        case AnswerVerdict::kGiveUp:
          return false;
      }
    }
    if (!tryOver && plan.tryFailed) plan.tryFailed();
  }
  return false;
}

}  // namespace p2p
