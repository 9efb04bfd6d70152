// One client of the P2P tests and the P2P benchmark: downloads a package with the
// P2SP task (from the given servers, if any, and from peers found through the P2P
// server), then keeps serving it.
//
//   p2p_peer_child --desc FILE --out DIR --p2p-server IP:PORT [--server URL]...
//                  [--serve-seconds N] [--corrupt-serving] [--bind IP] [--range-header]
//                  [--upload-cap N]
//
// FILE is the package's block description; the package is named after FILE without
// its extension and lands in DIR. With --corrupt-serving the downloaded file is
// damaged (one byte in every 4 KiB) before it is served, so peers get wrong blocks.
// --bind makes every P2P socket use one local address (loopback tests give each
// client an address of its own, as if each were behind a router of its own).
// --upload-cap N caps what peers read from this client at N bytes per second.
// --range-header sends the standard Range header beside the vendor's own, for servers
// such as nginx that know only the standard one (the updater sends it only when
// live.conf asks for it).
// When the download ends it prints "black_listed=<public addresses, comma-separated>"
// and then, as its last line:
//   result=<TaskResult> p2p_bytes=<n> server_bytes=<m> seconds=<s> peer_read_s=<r>
//   blocks_s=<b>
// (r: from the first byte read from a peer to the end, 0 without one; b: from the start
// to the moment every block was in, before the finish).
// Exit status 0 when the package was downloaded and verified.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "p2p/client.h"
#include "p2p/rate_cap.h"
#include "p2sp/p2p_peer_services.h"
#include "p2p/session_on_udp.h"
#include "p2sp/p2sp_config.h"
#include "p2sp/p2sp_task.h"
#include "p2sp/shared_file_store.h"
#include "platform/file.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: p2p_peer_child --desc FILE --out DIR --p2p-server IP:PORT [--server "
               "URL]... [--serve-seconds N] [--corrupt-serving]\n");
  return 64;
}

void Corrupt(const std::string& path) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  for (std::streamoff at = 0; at < size; at += 4096) {
    file.seekg(at);
    const char byte = static_cast<char>(file.get());
    file.seekp(at);
    file.put(static_cast<char>(byte ^ 0x5a));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string desc;
  std::string out;
  std::string p2pServer;
  std::vector<std::string> servers;
  long serveSeconds = 0;
  bool corrupt = false;
  bool rangeHeader = false;
  long long uploadCap = 0;  // bytes per second peers may read; 0: as live.conf says
  std::string bindIp;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--desc" && hasValue) {
      desc = argv[++i];
    } else if (arg == "--out" && hasValue) {
      out = argv[++i];
    } else if (arg == "--p2p-server" && hasValue) {
      p2pServer = argv[++i];
    } else if (arg == "--server" && hasValue) {
      servers.push_back(argv[++i]);
    } else if (arg == "--serve-seconds" && hasValue) {
      serveSeconds = std::strtol(argv[++i], nullptr, 10);
    } else if (arg == "--bind" && hasValue) {
      bindIp = argv[++i];
    } else if (arg == "--corrupt-serving") {
      corrupt = true;
    } else if (arg == "--range-header") {
      rangeHeader = true;
    } else if (arg == "--upload-cap" && hasValue) {
      uploadCap = std::strtoll(argv[++i], nullptr, 10);
    } else {
      return Usage();
    }
  }
  if (desc.empty() || out.empty() || p2pServer.empty()) return Usage();
  while (out.size() > 1 && out.back() == '/') out.pop_back();

  // The delivery copy goes below TMPDIR: one of its own per client.
  const std::string temp = out + "/tmp";
  ::mkdir(out.c_str(), 0700);
  ::mkdir(temp.c_str(), 0700);
  ::setenv("TMPDIR", temp.c_str(), 1);
  if (!CP2SPConfig::SetDownloadDir(out)) return 65;
  std::string description;
  if (!platform::ReadWholeFile(desc, description)) return 66;
  std::string name = desc.substr(desc.rfind('/') + 1);
  if (name.rfind('.') != std::string::npos && name.rfind('.') > 0) name.resize(name.rfind('.'));

  CP2PClient::SetInstanceOverride(p2pServer, bindIp);
  CP2PClient* client = CP2PClient::CreateP2PClientInstance(CSharedFileStore::Instance());
  if (client == nullptr) return 67;
  if (uploadCap > 0) p2p::UploadCap().SetRate(uploadCap);
  client->StartService();  // the peer services try again when this fails

  int result = 0;
  {
    CP2SPTask task(name, servers, std::make_unique<CP2PPeerServices>(client));
    if (rangeHeader) {
      task.SetSessionFactory([](const std::string& url, const std::map<std::string, std::string>& headers) {
        return CP2SPTask::MakeServerSession(url, headers, true);
      });
    }
    if (task.Progress().DownloadedSize() < 0 && !task.CreateBreakPoint(description)) return 68;
    const auto start = std::chrono::steady_clock::now();
    if (!task.Start()) return 69;
    // When the first peer byte came (to within the 100 ms of a wait): the time of a
    // read from peers without finding and testing them, against which a cap is seen.
    // When every block was in (to within 5 ms): what follows is the finish, the whole-file
    // check and the delivery copy written to disk, the same work whatever the source.
    std::optional<std::chrono::steady_clock::time_point> firstPeerByte;
    std::optional<std::chrono::steady_clock::time_point> allBlocks;
    while (!task.WaitCommitExit(allBlocks ? 100 : 5)) {
      if (!firstPeerByte && CP2PSessionOnUDP::TotalReadBytes() > 0) {
        firstPeerByte = std::chrono::steady_clock::now();
      }
      if (!allBlocks && task.Progress().IsFinished()) allBlocks = std::chrono::steady_clock::now();
    }
    const auto end = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(end - start).count();
    const double blocksSeconds =
        std::chrono::duration<double>(allBlocks.value_or(end) - start).count();
    const double peerReadSeconds =
        firstPeerByte ? std::chrono::duration<double>(end - *firstPeerByte).count() : 0.0;
    task.Stop();
    result = task.Progress().TaskResult();
    const long long p2pBytes = static_cast<long long>(CP2PSessionOnUDP::TotalReadBytes());
    const long long serverBytes = static_cast<long long>(task.ReceivedBytes()) - p2pBytes;
    if (corrupt) Corrupt(out + "/" + name);
    std::string black;
    for (const PeerRecord& peer : task.PeerService().BlackPeers().Snapshot()) {
      black += (black.empty() ? "" : ",") + peer.PublicAddress();
    }
    std::printf("black_listed=%s\n", black.c_str());
    std::printf(
        "result=%d p2p_bytes=%lld server_bytes=%lld seconds=%.3f peer_read_s=%.3f blocks_s=%.3f\n",
        result, p2pBytes, serverBytes, seconds, peerReadSeconds, blocksSeconds);
    std::fflush(stdout);
  }
  if (serveSeconds > 0) std::this_thread::sleep_for(std::chrono::seconds(serveSeconds));
  CP2PClient::ShutdownInstance();
  return result == CP2SPTaskProgress::kFinished ? 0 : 1;
}
