// Connections kept open between requests. A connection whose answer was read to its
// end goes back to the pool under its key (scheme, host, port and proxy), and the next
// request with the same key takes it instead of connecting anew: no new TCP handshake,
// no new TLS handshake, and no new slow start on a long line. Any thread may give and
// take; a connection is used by one request at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "common/tls_channel.h"
#include "platform/unique_fd.h"

// One open connection to a server (or to a proxy, or through a proxy's tunnel), with
// its TLS channel when it carries https.
struct CHttpConnection {
  platform::UniqueFd socket;
  std::unique_ptr<CTlsChannel> tls;
  std::string key;
  std::chrono::steady_clock::time_point idleSince;
};

class CConnectionPool {
 public:
  // Idle connections kept per key (the newest), and how long one may stay idle: servers
  // close idle connections after a while (nginx after 75 s, others sooner), and a
  // connection closed meanwhile is found out anyway before it is used.
  static constexpr size_t kMaxIdlePerKey = 8;
  static constexpr std::chrono::seconds kMaxIdle{30};

  static CConnectionPool& Instance();

  // The key of connections for `scheme`://`host`:`port`, direct (empty `proxy`) or
  // through the proxy "host:port".
  static std::string Key(const std::string& scheme, const std::string& host, int port,
                         const std::string& proxy);

  // The most recently used idle connection of `key` that is still fit for a request
  // (the server has not closed it or sent anything unasked); null when there is none.
  // Connections found closed are dropped on the way.
  std::unique_ptr<CHttpConnection> Take(const std::string& key);
  // Keeps `connection` for the next request with its key.
  void Give(std::unique_ptr<CHttpConnection> connection);

 private:
  std::mutex mutex_;
  std::deque<std::unique_ptr<CHttpConnection>> idle_;  // oldest first
};
