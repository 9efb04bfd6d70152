// wan_link: one home's line to the public network in the NAT lab, with the rate, the
// delay and the loss of a real one (the lab's kernel has no netem).
//
//   wan_link --home NS:DEV --public NS:DEV [--rate-bps N] [--delay-us N]
//            [--loss-ppm N] [--queue-us N] [--seed N]
//
// Both devices are TUN devices (no packet information) that already exist in their
// network namespaces (/run/netns/NS); the lab routes the home router's public side
// through DEV of NS on one end and through DEV of the public namespace on the other.
// Every packet read on one end is written to the other after:
//   - loss: dropped at random, N per million, in either direction;
//   - rate: sent out at N bits per second, one after the other, through a drop-tail
//     queue that holds at most N microseconds of sending (the modem's buffer, where
//     queueing delay builds up when the line is full);
//   - delay: N microseconds more once it has been sent (half the line's round trip).
// Each direction has its own queue, so the line is shaped both up and down. Packets
// are never reordered or duplicated.
//
// Prints "ready" once both devices are open; on SIGTERM or SIGINT prints one line
// per direction of what passed and what was dropped, and ends.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

volatile sig_atomic_t g_stop = 0;

void OnSignal(int) {
  g_stop = 1;
}

int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Owns a descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int Get() const { return fd_; }

 private:
  int fd_;
};

// Opens the existing TUN device `dev` of namespace `ns`; the descriptor stays bound to
// it after this thread has gone back to its own namespace.
int OpenTun(const std::string& ns, const std::string& dev) {
  Fd own(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
  Fd target(::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
  if (own.Get() < 0 || target.Get() < 0 || ::setns(target.Get(), CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "wan_link: cannot enter namespace %s: %s\n", ns.c_str(),
                 std::strerror(errno));
    return -1;
  }
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(request.ifr_name, IFNAMSIZ, "%s", dev.c_str());
  if (fd >= 0 && ::ioctl(fd, TUNSETIFF, &request) != 0) {
    ::close(fd);
    fd = -1;
  }
  if (fd < 0)
    std::fprintf(stderr, "wan_link: cannot open %s in %s: %s\n", dev.c_str(), ns.c_str(),
                 std::strerror(errno));
  if (::setns(own.Get(), CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "wan_link: cannot go back to its namespace: %s\n", std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

struct Settings {
  uint64_t rateBps = 0;  // 0: no rate limit
  int64_t delayNs = 0;
  uint32_t lossPpm = 0;
  int64_t queueNs = 200000000;
  uint32_t seed = 1;
};

// One direction of the line: a FIFO of packets, each with the time it comes out.
class Direction {
 public:
  static constexpr size_t kSlotBytes = 2048;  // above the devices' MTU

  Direction(const char* name, int from, int to, const Settings& settings, uint32_t seed)
      : name_(name), from_(from), to_(to), settings_(settings), random_(seed) {
    Grow(4096);
  }

  // Reads what the device has; returns false on a fault of the device.
  bool ReadAll(int64_t now) {
    for (int n = 0; n < 256; ++n) {
      if (count_ == slots_.size()) Grow(slots_.size() * 2);
      Slot& slot = slots_[(head_ + count_) % slots_.size()];
      const ssize_t got = ::read(from_, slot.data.data(), kSlotBytes);
      if (got < 0) return errno == EAGAIN || errno == EINTR;
      if (got == 0) return true;
      ++received_;
      if (settings_.lossPpm > 0 && random_() % 1000000 < settings_.lossPpm) {
        ++lost_;
        continue;
      }
      const int64_t start = std::max(now, linkFreeAt_);
      if (start - now > settings_.queueNs) {
        ++queueDrops_;
        continue;
      }
      linkFreeAt_ = settings_.rateBps == 0
                        ? now
                        : start + static_cast<int64_t>(static_cast<uint64_t>(got) * 8 *
                                                       1000000000ULL / settings_.rateBps);
      slot.length = static_cast<size_t>(got);
      slot.due = linkFreeAt_ + settings_.delayNs;
      ++count_;
    }
    return true;
  }

  // Writes out every packet that is due; returns the time of the next one (or -1).
  int64_t Deliver(int64_t now) {
    while (count_ > 0) {
      Slot& slot = slots_[head_];
      if (slot.due > now) return slot.due;
      if (::write(to_, slot.data.data(), slot.length) == static_cast<ssize_t>(slot.length)) {
        ++sent_;
        sentBytes_ += slot.length;
      } else {
        ++writeDrops_;
      }
      head_ = (head_ + 1) % slots_.size();
      --count_;
    }
    return -1;
  }

  void Report() const {
    std::printf("%s: received=%" PRIu64 " sent=%" PRIu64 " sent_bytes=%" PRIu64 " lost=%" PRIu64
                " queue_drops=%" PRIu64 " write_drops=%" PRIu64 "\n",
                name_, received_, sent_, sentBytes_, lost_, queueDrops_, writeDrops_);
  }

 private:
  struct Slot {
    std::vector<uint8_t> data = std::vector<uint8_t>(kSlotBytes);
    size_t length = 0;
    int64_t due = 0;
  };

  // Room for `size` packets, keeping the queued ones in order.
  void Grow(size_t size) {
    std::vector<Slot> grown(size);
    for (size_t i = 0; i < count_; ++i) std::swap(grown[i], slots_[(head_ + i) % slots_.size()]);
    slots_.swap(grown);
    head_ = 0;
  }

  const char* name_;
  int from_, to_;
  const Settings& settings_;
  std::minstd_rand random_;
  std::vector<Slot> slots_;
  size_t head_ = 0, count_ = 0;
  int64_t linkFreeAt_ = 0;
  uint64_t received_ = 0, sent_ = 0, sentBytes_ = 0, lost_ = 0, queueDrops_ = 0, writeDrops_ = 0;
};

bool SplitEnd(const std::string& text, std::string& ns, std::string& dev) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  ns = text.substr(0, colon);
  dev = text.substr(colon + 1);
  return true;
}

int Usage() {
  std::fprintf(stderr,
               "usage: wan_link --home NS:DEV --public NS:DEV [--rate-bps N] [--delay-us N] "
               "[--loss-ppm N] [--queue-us N] [--seed N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  std::string home, pub;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const char* value = argv[i + 1];
    const unsigned long long number = std::strtoull(value, nullptr, 10);
    if (key == "--home") {
      home = value;
    } else if (key == "--public") {
      pub = value;
    } else if (key == "--rate-bps") {
      settings.rateBps = number;
    } else if (key == "--delay-us") {
      settings.delayNs = static_cast<int64_t>(number) * 1000;
    } else if (key == "--loss-ppm") {
      settings.lossPpm = static_cast<uint32_t>(number);
    } else if (key == "--queue-us") {
      settings.queueNs = static_cast<int64_t>(number) * 1000;
    } else if (key == "--seed") {
      settings.seed = static_cast<uint32_t>(number);
    } else {
      return Usage();
    }
  }
  std::string homeNs, homeDev, pubNs, pubDev;
  if (argc % 2 != 1 || !SplitEnd(home, homeNs, homeDev) || !SplitEnd(pub, pubNs, pubDev))
    return Usage();

  Fd homeFd(OpenTun(homeNs, homeDev));
  Fd pubFd(OpenTun(pubNs, pubDev));
  if (homeFd.Get() < 0 || pubFd.Get() < 0) return 1;

  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Direction up("up", homeFd.Get(), pubFd.Get(), settings, settings.seed);
  Direction down("down", pubFd.Get(), homeFd.Get(), settings, settings.seed * 7919 + 1);
  std::printf("ready\n");
  std::fflush(stdout);

  pollfd fds[2] = {{homeFd.Get(), POLLIN, 0}, {pubFd.Get(), POLLIN, 0}};
  int status = 0;
  while (!g_stop) {
    int64_t now = NowNs();
    const int64_t nextUp = up.Deliver(now);
    const int64_t nextDown = down.Deliver(now);
    int64_t next = nextUp < 0 ? nextDown : (nextDown < 0 ? nextUp : std::min(nextUp, nextDown));
    timespec wait{1, 0};
    if (next >= 0) {
      const int64_t ns = std::max<int64_t>(next - now, 0);
      wait = timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    }
    const int ready = ::ppoll(fds, 2, &wait, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "wan_link: poll failed: %s\n", std::strerror(errno));
      status = 1;
      break;
    }
    now = NowNs();
    if (((fds[0].revents & POLLIN) && !up.ReadAll(now)) ||
        ((fds[1].revents & POLLIN) && !down.ReadAll(now))) {
      std::fprintf(stderr, "wan_link: reading a device failed: %s\n", std::strerror(errno));
      status = 1;
      break;
    }
    if ((fds[0].revents | fds[1].revents) & (POLLERR | POLLHUP | POLLNVAL)) {
      std::fprintf(stderr, "wan_link: a device went away\n");
      break;
    }
  }
  up.Report();
  down.Report();
  std::fflush(stdout);
  return status;
}
