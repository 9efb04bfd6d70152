// host-sim: behaves like a host product starting the updater.
//
//   host-sim [--updater PATH] [--source shm|address] [--records FILE] [--KEY VALUE]...
//            [--no-auth] [--tail TEXT]
//
// KEY is one of kind, product-id, product-name, version-from, version-to,
// package-name, description, details-url, package-size, lock-number, user, password,
// host-exe, platform. --records reads the same keys from a file of "key=value" lines.
// The records are published in named shared memory (--source shm, the default) or kept
// in this process's memory and passed by address (--source address; this process then
// allows the updater, and only it, to read its memory). The updater is started with
// "host-exe:pid:update-source[:auth-source[:platform]]" (or --tail, in which {pid},
// {update} and {auth} stand for this process's id and the two sources), its
// standard streams are this program's, and its exit code is returned.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/launch_records.h"

namespace {

UpdateInfo updateRecord{};
AuthInfo authRecord{};

int Fail(const std::string& message) {
  std::fprintf(stderr, "host-sim: %s\n", message.c_str());
  return 2;
}

bool Publish(const std::string& name, const void* data, size_t size) {
  int fd = ::shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return false;
  bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0 &&
            ::write(fd, data, size) == static_cast<ssize_t>(size);
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> values = {
      {"kind", "1"},           {"product-id", "1"},       {"product-name", "Studio"},
      {"version-from", "1.0"}, {"version-to", "1.1.0.5"}, {"package-name", "studio-setup.exe"},
      {"package-size", "0"},   {"host-exe", "host-sim"},
  };
  std::string updater = KT_UPDATER_PATH;
  std::string source = "shm";
  std::string tail;
  bool withAuth = true;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--no-auth") {
      withAuth = false;
      continue;
    }
    if (arg.rfind("--", 0) != 0 || i + 1 >= argc) return Fail("bad argument: " + arg);
    std::string key = arg.substr(2), value = argv[++i];
    if (key == "updater") {
      updater = value;
    } else if (key == "source") {
      source = value;
    } else if (key == "tail") {
      tail = value;
    } else if (key == "records") {
      std::ifstream file(value);
      if (!file) return Fail("cannot read " + value);
      for (std::string line; std::getline(file, line);) {
        size_t eq = line.find('=');
        if (eq != std::string::npos && line[0] != '#') values[line.substr(0, eq)] = line.substr(eq + 1);
      }
    } else {
      values[key] = value;
    }
  }
  if (source != "shm" && source != "address") return Fail("--source is shm or address");

  updateRecord.kind = static_cast<uint8_t>(std::atoi(values["kind"].c_str()));
  updateRecord.productId = static_cast<uint32_t>(std::strtoul(values["product-id"].c_str(), nullptr, 10));
  SetFieldText(updateRecord.productName, values["product-name"]);
  SetFieldText(updateRecord.versionFrom, values["version-from"]);
  SetFieldText(updateRecord.versionTo, values["version-to"]);
  SetFieldText(updateRecord.packageName, values["package-name"]);
  SetFieldText(updateRecord.description, values["description"]);
  SetFieldText(updateRecord.detailsUrl, values["details-url"]);
  updateRecord.packageSize = static_cast<uint32_t>(std::strtoul(values["package-size"].c_str(), nullptr, 10));
  SetFieldText(authRecord.lockNumber, values["lock-number"]);
  SetFieldText(authRecord.userName, values["user"]);
  SetFieldText(authRecord.password, values["password"]);

  const std::string pid = std::to_string(::getpid());
  std::string updateSource, authSource;
  std::vector<std::string> published;
  if (source == "shm") {
    updateSource = "KTHostUpdate_" + pid;
    authSource = "KTHostAuth_" + pid;
    if (!Publish(updateSource, &updateRecord, sizeof(updateRecord))) return Fail("shm_open failed");
    published.push_back(updateSource);
    if (withAuth) {
      if (!Publish(authSource, &authRecord, sizeof(authRecord))) return Fail("shm_open failed");
      published.push_back(authSource);
    }
  } else {
    updateSource = std::to_string(reinterpret_cast<uintptr_t>(&updateRecord));
    authSource = std::to_string(reinterpret_cast<uintptr_t>(&authRecord));
  }
  if (tail.empty()) {
    tail = values["host-exe"] + ":" + pid + ":" + updateSource;
    if (withAuth) tail += ":" + authSource;
    if (withAuth && values.count("platform")) tail += ":" + values["platform"];
  } else {
    for (const auto& [placeholder, value] : std::map<std::string, std::string>{
             {"{pid}", pid}, {"{update}", updateSource}, {"{auth}", authSource}}) {
      for (size_t at; (at = tail.find(placeholder)) != std::string::npos;) {
        tail.replace(at, placeholder.size(), value);
      }
    }
  }

  // The child waits until it may read this process's memory, then becomes the updater.
  int gate[2];
  if (::pipe(gate) != 0) return Fail("pipe failed");
  pid_t child = ::fork();
  if (child < 0) return Fail("fork failed");
  if (child == 0) {
    ::close(gate[1]);
    char go;
    if (::read(gate[0], &go, 1) != 1) _exit(127);
    ::close(gate[0]);
    std::vector<char*> args{updater.data(), tail.data(), nullptr};
    ::execv(updater.c_str(), args.data());
    std::fprintf(stderr, "host-sim: cannot start %s: %s\n", updater.c_str(), std::strerror(errno));
    _exit(127);
  }
  ::close(gate[0]);
  ::prctl(PR_SET_PTRACER, static_cast<unsigned long>(child), 0, 0, 0);
  if (::write(gate[1], "g", 1) != 1) return Fail("cannot start the updater");
  ::close(gate[1]);

  // Ctrl-C at a terminal reaches the updater too, which stops cooperatively: a host
  // waits for it and reports its status rather than leave it running on its own.
  ::signal(SIGINT, SIG_IGN);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  for (const std::string& name : published) ::shm_unlink(("/" + name).c_str());
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
