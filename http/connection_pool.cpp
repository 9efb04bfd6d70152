/*
 * Keeps idle connections in one deque shared by all threads under mutex_, with the oldest at the
 * front. Give stamps a connection's idle time and appends it, dropping the oldest one of its key
 * once the cap is reached. Take first discards every connection that has been idle too long, then
 * searches its key from the back and probes each candidate before handing it out.
 */
#include "http/connection_pool.h"

#include <algorithm>
#include <cstddef>

#include "common/log4c.h"
#include "common/singleton.h"
#include "platform/socket.h"

CConnectionPool& CConnectionPool::Instance() {
  return SingletonTemplate<CConnectionPool>::Instance();
}

std::string CConnectionPool::Key(const std::string& scheme, const std::string& host, int port,
                                 const std::string& proxy) {
  return scheme + "://" + host + ":" + std::to_string(port) + (proxy.empty() ? "" : " via " + proxy);
}

std::unique_ptr<CHttpConnection> CConnectionPool::Take(const std::string& key) {
  const auto now = std::chrono::steady_clock::now();
  std::unique_ptr<CHttpConnection> found;
  std::deque<std::unique_ptr<CHttpConnection>> expired;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (now - (*it)->idleSince > kMaxIdle) {
        expired.push_back(std::move(*it));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
    // Newest first: its congestion window is the warmest.
    for (size_t i = idle_.size(); i-- > 0 && !found;) {
      if (idle_[i]->key != key) continue;
      std::unique_ptr<CHttpConnection> candidate = std::move(idle_[i]);
      idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
      if (platform::IdleConnectionUsable(candidate->socket.Get())) {
        found = std::move(candidate);
      } else {
        LogTrace("[INFO]: Kept connection to '%s' was closed by the server, dropped.", key.c_str());
        expired.push_back(std::move(candidate));
      }
    }
  }
  // Closed outside the lock: a TLS close may write to the socket.
  return found;
}

void CConnectionPool::Give(std::unique_ptr<CHttpConnection> connection) {
  if (!connection || !connection->socket) return;
  connection->idleSince = std::chrono::steady_clock::now();
  // Declared before the lock guard, so a dropped connection is destroyed after the mutex is
  // released.
  std::unique_ptr<CHttpConnection> dropped;
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t sameKey = static_cast<size_t>(
      std::count_if(idle_.begin(), idle_.end(), [&](const auto& held) { return held->key == connection->key; }));
  // With eight already held for the key, the first match in the oldest-first deque is evicted,
  // which keeps the count at eight.
  if (sameKey >= kMaxIdlePerKey) {
    auto oldest = std::find_if(idle_.begin(), idle_.end(),
                               [&](const auto& held) { return held->key == connection->key; });
    dropped = std::move(*oldest);
    idle_.erase(oldest);
  }
  idle_.push_back(std::move(connection));
}
