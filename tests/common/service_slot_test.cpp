/*
 * Tests ServiceSlot<Interface, Default>. Get returns the object installed with Set, and when there
 * is none it returns a built-in Default. The first time that default answers, Get writes one INFO
 * line that names the slot. The template is static per instantiation, so each test gives it a
 * default type of its own; that keeps one test's installed object and once-only line from leaking
 * into another. The log is read back through kttest::LogCapture or kttest::ThreadLog, and the last
 * test checks that the lower-layer accessors log under their own slot names.
 */
#include "common/service_slot.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/proxy_provider.h"
#include "common/server_message.h"
#include "common/session_cookie.h"
#include "tests/support/log_capture.h"

namespace {

class IGreeter {
 public:
  virtual ~IGreeter() = default;
  virtual std::string Greet() = 0;
};

class CGreeterDefault : public IGreeter {
 public:
  std::string Greet() override { return "default"; }
};

// Each test uses a slot (and a name) of its own, so its once-per-slot line is still
// due and no test running in another process writes the same line.
class CCountedDefault : public CGreeterDefault {
 public:
  // The slot puts this name into its INFO line, which is why the first test expects "No counted
  // greeter installed".
  static constexpr const char* kSlotName = "counted greeter";
};
class CReplacedDefault : public CGreeterDefault {
 public:
  static constexpr const char* kSlotName = "replaced greeter";
};

// Has no kSlotName, so the slot falls back to the generic wording "No service installed".
class CUnnamedDefault : public IGreeter {
 public:
  std::string Greet() override { return "unnamed"; }
};

class CInstalled : public IGreeter {
 public:
  std::string Greet() override { return "installed"; }
};


// Counts matches including overlapping ones, because each search restarts one character after the
// previous hit; "aa" in "aaa" gives 2.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(ServiceSlotTest, DefaultAnswersAndIsLoggedOnceWithItsName) {
  using Slot = ServiceSlot<IGreeter, CCountedDefault>;
  kttest::LogCapture log;
  EXPECT_EQ(Slot::Get().Greet(), "default");
  std::vector<std::thread> threads;
  // Four threads ask after the default has already answered; the count below proves none of them
  // writes the line again.
  for (int i = 0; i < 4; ++i) threads.emplace_back([] { Slot::Get().Greet(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(Slot::Get().Greet(), "default");
  EXPECT_EQ(Count(log.Text(), "[INFO]: No counted greeter installed, using the built-in default."), 1u)
      << log.Text();
}

TEST(ServiceSlotTest, InstalledServiceIsUsedWithoutALine) {
  using Slot = ServiceSlot<IGreeter, CReplacedDefault>;
  CInstalled installed;
  kttest::ThreadLog log;
  // Installing before the first Get means the default is never reached, so no line may appear.
  Slot::Set(&installed);
  EXPECT_EQ(Slot::Get().Greet(), "installed");
  EXPECT_FALSE(log.Contains("No replaced greeter installed")) << log.Text();
  // Taken out again, the default answers and now says so.
  Slot::Set(nullptr);
  EXPECT_EQ(Slot::Get().Greet(), "default");
  EXPECT_TRUE(log.Contains("No replaced greeter installed")) << log.Text();
}

TEST(ServiceSlotTest, DefaultWithoutANameIsLoggedUnderAGenericOne) {
  using Slot = ServiceSlot<IGreeter, CUnnamedDefault>;
  kttest::ThreadLog log;
  EXPECT_EQ(Slot::Get().Greet(), "unnamed");
  EXPECT_TRUE(log.Contains("[INFO]: No service installed, using the built-in default."))
      << log.Text();
}

// Needs a process in which these slots were not used yet (each case runs alone).
TEST(ServiceSlotTest, LowerLayerDefaultsNameTheirSlots) {
  // Each case pairs the line expected from a slot with a call that reaches that slot's default
  // through its public accessor.
  struct Case {
    const char* expected;
    void (*use)();
  } cases[] = {
      {"No proxy provider installed",
       [] {
         std::string proxy;
         ProxyProvider().FindSystemProxy(proxy);
       }},
      {"No session cookie source installed", [] { SessionCookies().GetSessionId(); }},
      {"No server message handler installed", [] { ServerMessageHandler().Handle(""); }},
  };
  for (const auto& c : cases) {
    // A capture is opened per case, so each expectation sees only the line its own call produced.
    kttest::ThreadLog log;
    c.use();
    EXPECT_TRUE(log.Contains(c.expected)) << c.expected << "\n" << log.Text();
  }
}

}  // namespace
