#include "platform/proxy_config.h"

#include <proxy.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/thread.h"

namespace platform {

namespace {

// The discovery thread with the one context. Queries wait on their own shared record,
// so a caller that gave up does not leave the thread writing into a dead frame.
class DiscoveryThread {
 public:
  struct Query {
    std::string url;
    std::vector<std::string> proxies;
    bool done = false;
  };

  // The thread runs for the life of the process, like the object, which is never
  // destroyed: a query stuck in the library (a script server that never answers) must
  // not hold up the exit, and the thread never outlives what it uses.
  DiscoveryThread() : thread_(StartThread("proxy-discovery", [this] { Run(); })) {}
  std::vector<std::string> Ask(const std::string& url, int timeoutMs) {
    auto query = std::make_shared<Query>();
    query->url = url;
    std::unique_lock<std::mutex> hold(lock_);
    queue_.push_back(query);
    wake_.notify_all();
    if (!answered_.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                            [&query] { return query->done; })) {
      return {};
    }
    return query->proxies;
  }

 private:
  void Run() {
    pxProxyFactory* factory = px_proxy_factory_new();
    for (;;) {  // for the life of the process
      std::shared_ptr<Query> query;
      {
        std::unique_lock<std::mutex> hold(lock_);
        wake_.wait(hold, [this] { return !queue_.empty(); });
        query = queue_.front();
        queue_.pop_front();
      }
      std::vector<std::string> proxies;
      if (factory != nullptr) {
        char** found = px_proxy_factory_get_proxies(factory, query->url.c_str());
        for (char** entry = found; entry != nullptr && *entry != nullptr; ++entry) {
          proxies.emplace_back(*entry);
        }
        if (found != nullptr) px_proxy_factory_free_proxies(found);
      }
      {
        std::lock_guard<std::mutex> hold(lock_);
        query->proxies = std::move(proxies);
        query->done = true;
      }
      answered_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable answered_;
  std::deque<std::shared_ptr<Query>> queue_;
  std::thread thread_;  // last: it starts once the members it uses exist
};

}  // namespace

std::vector<std::string> SystemProxiesFor(const std::string& url) {
  // Made on first use and kept for the process. A child forked from a process that had
  // one inherits the object but not its thread: it makes its own.
  static std::mutex made;
  static DiscoveryThread* discovery = nullptr;
  static pid_t owner = 0;
  DiscoveryThread* current;
  {
    std::lock_guard<std::mutex> hold(made);
    if (discovery == nullptr || owner != ::getpid()) {
      discovery = new DiscoveryThread();
      owner = ::getpid();
    }
    current = discovery;
  }
  return current->Ask(url, kProxyQueryTimeoutMs);
}

}  // namespace platform
