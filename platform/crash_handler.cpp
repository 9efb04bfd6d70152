/*
 * Writes a crash dump and then re-raises the fatal signal. InstallCrashHandler copies the
 * configuration into fixed static buffers, records the zone offset and warms up the unwinder, then
 * hooks each fatal signal on an alternate stack. OnFatalSignal writes the dump once from those
 * prepared values and calls the callback. AsyncSafeText, AsyncSafeNowLocal and the raw write
 * helpers build the file name and contents without allocating or locking.
 */
#include "platform/crash_handler.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Everything the handler needs is prepared at install time: it must not allocate.
struct CrashState {
  char dumpDirectory[1024] = {};
  char exeFileName[256] = {};
  void (*afterDump)(uint32_t) = nullptr;
  // The zone offset in force at install; AsyncSafeNowLocal adds it to the UTC clock.
  long utcOffsetSeconds = 0;
};
CrashState state;
// Set by the first fatal signal, so only one thread writes the dump even when several fault
// together.
std::atomic<bool> crashed{false};

void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // Gives up silently on any error other than an interruption, since a handler has nothing
    // better to do.
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void WriteText(int fd, const AsyncSafeText& out) { WriteAll(fd, out.Data(), out.Size()); }

void CopyMaps(int fd) {
  int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps < 0) return;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(maps, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    WriteAll(fd, buffer, static_cast<size_t>(n));
  }
  ::close(maps);
}

void WriteRegisters(int fd, void* context) {
#if defined(__x86_64__)
  const auto* uc = static_cast<const ucontext_t*>(context);
  static const struct {
    const char* name;
    int index;
  } kRegisters[] = {{"rip", REG_RIP}, {"rsp", REG_RSP}, {"rbp", REG_RBP}, {"rax", REG_RAX},
                    {"rbx", REG_RBX}, {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rsi", REG_RSI},
                    {"rdi", REG_RDI}, {"r8", REG_R8},   {"r9", REG_R9},   {"r10", REG_R10},
                    {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13}, {"r14", REG_R14},
                    {"r15", REG_R15}, {"eflags", REG_EFL}};
  // Each line is two spaces, the register name, a space and its value in hex.
  for (const auto& r : kRegisters) {
    char line[64];
    AsyncSafeText out(line, sizeof(line));
    out.Text("  ").Text(r.name).Text(" ").Hex(static_cast<uint64_t>(uc->uc_mcontext.gregs[r.index])).Text("\n");
    WriteText(fd, out);
  }
#else
  (void)fd;
  (void)context;
#endif
}

void WriteDump(int signal, siginfo_t* info, void* context) {
  LocalTime now = AsyncSafeNowLocal();
  char path[1600];
  AsyncSafeText name(path, sizeof(path));
  // The name has CrashDumpPath's layout, built by hand because that function allocates; each field
  // is zero-padded, e.g. month 3 becomes 03.
  name.Text(state.dumpDirectory)
      .Number(static_cast<uint64_t>(now.year), 10, 4)
      .Number(static_cast<uint64_t>(now.month), 10, 2)
      .Number(static_cast<uint64_t>(now.day), 10, 2)
      .Number(static_cast<uint64_t>(now.hour), 10, 2)
      .Number(static_cast<uint64_t>(now.minute), 10, 2)
      .Number(static_cast<uint64_t>(now.second), 10, 2)
      .Text("_")
      .Text(state.exeFileName)
      .Text(".dmp");
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;  // no dump, but the rest of the handler still runs
  char line[256];
  AsyncSafeText head(line, sizeof(line));
  head.Text("crash dump of ").Text(state.exeFileName).Text("\nsignal: ").Number(static_cast<uint64_t>(signal));
  // A missing siginfo writes code 0 and address 0x0.
  head.Text("\nsignal code: ").Number(static_cast<uint64_t>(static_cast<uint32_t>(info != nullptr ? info->si_code : 0)));
  head.Text("\nfault address: ").Hex(reinterpret_cast<uintptr_t>(info != nullptr ? info->si_addr : nullptr));
  head.Text("\nprocess: ").Number(static_cast<uint64_t>(::getpid()));
  head.Text("\nthread: ").Hex(AsyncSafeThreadId()).Text("\nregisters:\n");
  WriteText(fd, head);
  WriteRegisters(fd, context);
  WriteAll(fd, "backtrace:\n", 11);
  void* frames[64];
  // At most 64 frames; backtrace_symbols_fd writes straight to the descriptor without the
  // allocation backtrace_symbols needs.
  int count = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, count, fd);
  WriteAll(fd, "memory map:\n", 12);
  CopyMaps(fd);
  ::fsync(fd);
  ::close(fd);
}

void OnFatalSignal(int signal, siginfo_t* info, void* context) {
  // exchange makes the first caller the only writer; a later fault, from another thread or inside
  // the handler itself, goes straight to the default action.
  if (!crashed.exchange(true)) {
    WriteDump(signal, info, context);
    if (state.afterDump != nullptr) state.afterDump(AsyncSafeThreadId());
  }
  // End with the signal itself, as if nothing had caught it.
  struct sigaction dfl{};
  // The signal stays blocked while its handler runs, so the raised copy is delivered with the
  // default action once the handler returns.
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(signal, &dfl, nullptr);
  ::raise(signal);
}

}  // namespace

bool InstallCrashHandler(const CrashHandlerConfig& config) {
  std::snprintf(state.dumpDirectory, sizeof(state.dumpDirectory), "%s", config.dumpDirectory.c_str());
  std::snprintf(state.exeFileName, sizeof(state.exeFileName), "%s", config.exeFileName.c_str());
  state.afterDump = config.afterDump;
  time_t t = ::time(nullptr);
  std::tm local{};
  ::localtime_r(&t, &local);
  // tm_gmtoff is seconds east of UTC, including any daylight saving in force now.
  state.utcOffsetSeconds = local.tm_gmtoff;

  // The first backtrace() loads the unwinder, which allocates: do it now, not in the
  // handler.
  void* frames[4];
  ::backtrace(frames, 4);

  // Static, so a stack overflow in the faulting thread still leaves the handler room; only the
  // installing thread gets this stack.
  static char alternateStack[64 * 1024];
  stack_t stack{};
  stack.ss_sp = alternateStack;
  stack.ss_size = sizeof(alternateStack);
  if (::sigaltstack(&stack, nullptr) != 0) return false;

  struct sigaction action{};
  action.sa_sigaction = OnFatalSignal;
  // SA_SIGINFO passes the fault details and register context; SA_ONSTACK runs the handler on the
  // alternate stack where one is set.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  ::sigemptyset(&action.sa_mask);
  for (int signal : kSignals) {
    if (::sigaction(signal, &action, nullptr) != 0) return false;
  }
  return true;
}

bool CrashHandled() { return crashed.load(); }

AsyncSafeText& AsyncSafeText::Text(const char* text) {
  while (*text != '\0' && used_ + 1 < size_) buffer_[used_++] = *text++;
  if (size_ > 0) buffer_[used_] = '\0';
  return *this;
}

AsyncSafeText& AsyncSafeText::Number(uint64_t value, unsigned base, int width) {
  char digits[64];
  int n = 0;
  do {
    // Digits come out least significant first and are emitted reversed; e.g. 255 in base 16 gives
    // "ff", and width 4 pads it to "00ff".
    digits[n++] = "0123456789abcdef"[value % base];
    value /= base;
  } while (value != 0 && n < 64);
  while (n < width && n < 64) digits[n++] = '0';
  while (n > 0 && used_ + 1 < size_) buffer_[used_++] = digits[--n];
  if (size_ > 0) buffer_[used_] = '\0';
  return *this;
}

std::string CrashDumpPath(const std::string& directory, const LocalTime& time,
                          const std::string& exeFileName) {
  char stamp[32];
  std::snprintf(stamp, sizeof(stamp), "%04d%02d%02d%02d%02d%02d", time.year, time.month, time.day,
                time.hour, time.minute, time.second);
  return directory + stamp + "_" + exeFileName + ".dmp";
}

LocalTime AsyncSafeNowLocal() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // Local seconds since the epoch; the floor division below keeps earlier times correct, with rest
  // always in 0..86399.
  int64_t seconds = static_cast<int64_t>(ts.tv_sec) + state.utcOffsetSeconds;
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
  days += 719468;
  // The shift makes each year begin in March, so a leap day falls at the end of its year; an era
  // is 400 years of 146097 days.
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  int64_t doe = days - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  LocalTime t;
  t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts months from March, so 10 and 11 are January and February, which belong to the next
  // civil year.
  t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  t.year = static_cast<int>(yoe + era * 400 + (t.month <= 2 ? 1 : 0));
  t.hour = static_cast<int>(rest / 3600);
  t.minute = static_cast<int>(rest % 3600 / 60);
  t.second = static_cast<int>(rest % 60);
  t.millisecond = static_cast<int>(ts.tv_nsec / 1000000);
  return t;
}

bool AsyncSafeAppend(const char* path, const char* data, size_t size) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  WriteAll(fd, data, size);
  ::close(fd);
  return true;
}

uint32_t AsyncSafeThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

}  // namespace platform
