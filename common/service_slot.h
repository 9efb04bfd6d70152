// A process-wide slot for a service that a higher layer (or a test) provides to the
// layers below it. Until something is installed, a built-in default answers; the first
// time it does, one log line names the slot, so a service that was never wired up
// shows in the log instead of silently doing nothing.
//
// A default class names its slot for that line with
//   static constexpr const char* kSlotName = "...";
// A default without one is logged under a generic name.
#pragma once

#include <atomic>
#include <concepts>

#include "common/log4c.h"

namespace service_slot_detail {

template <class Default>
constexpr const char* SlotName() {
  if constexpr (requires {
                  { Default::kSlotName } -> std::convertible_to<const char*>;
                }) {
    return Default::kSlotName;
  } else {
    return "service";
  }
}

}  // namespace service_slot_detail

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
    // The flag is set before the line is written: should the log ever reach a slot
    // itself, it finds this one already reported instead of recursing. The logger is
    // created on first use, so this works at any time, even before main.
    if (!defaultReported_.exchange(true, std::memory_order_acq_rel)) {
      LogEvent("[INFO]: No %s installed, using the built-in default.",
               service_slot_detail::SlotName<Default>());
    }
    return instance;
  }
  static inline std::atomic<Interface*> current_{nullptr};
  static inline std::atomic<bool> defaultReported_{false};
};
