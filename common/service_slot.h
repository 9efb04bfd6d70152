// A process-wide slot for a service that a higher layer (or a test) provides to the
// layers below it. Until something is installed, a built-in default answers.
#pragma once

#include <atomic>

template <class Interface, class Default>
class ServiceSlot {
 public:
  static Interface& Get() {
    Interface* current = current_.load(std::memory_order_acquire);
    return current != nullptr ? *current : DefaultInstance();
  }
  // Installs `service` (nullptr: back to the default). The caller keeps ownership and
  // must keep it alive while it is installed.
  static void Set(Interface* service) { current_.store(service, std::memory_order_release); }

 private:
  static Interface& DefaultInstance() {
    static Default instance;
    return instance;
  }
  static inline std::atomic<Interface*> current_{nullptr};
};
