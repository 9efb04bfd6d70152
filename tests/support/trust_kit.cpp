#include "tests/support/trust_kit.h"

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "tests/support/temp_dir.h"

namespace kttest {

namespace {

std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

bool Run(const std::string& command) {
  return std::system(command.c_str()) == 0;
}

// The Base64 line of a minisign .pub file.
std::string KeyLine(const std::string& pubFile) {
  const std::string text = ReadFile(pubFile);
  size_t start = text.find('\n');
  if (start == std::string::npos) return {};
  std::string line = text.substr(start + 1);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

}  // namespace

TrustKit::TrustKit(std::string folder) : folder_(std::move(folder)) {
  if (!folder_.empty() && folder_.back() != '/') folder_ += '/';
  std::filesystem::create_directories(folder_);
  const std::string pki = Quote(KT_TEST_PKI_SCRIPT) + " " + Quote(folder_);
  auto keyPair = [&](const std::string& name) {
    return Run("minisign -G -W -f -p " + Quote(folder_ + name + ".pub") + " -s " +
               Quote(folder_ + name + ".key") + " >" + Quote(folder_ + name + ".log") + " 2>&1");
  };
  ready_ = Run("sh " + pki) && keyPair("minisign") && keyPair("other");
  publicKey_ = KeyLine(folder_ + "minisign.pub");
  otherPublicKey_ = KeyLine(folder_ + "other.pub");
  ready_ = ready_ && !publicKey_.empty() && !otherPublicKey_.empty();
}

bool TrustKit::Sign(const std::string& file, const std::string& trustedComment, bool legacy,
                    SigningKey key) const {
  const std::string secret = key == SigningKey::kVendor ? "minisign.key" : "other.key";
  return Run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + Quote(folder_ + secret) +
             " -t " + Quote(trustedComment) + " -m " + Quote(file) + " >/dev/null 2>&1");
}

const TrustKit& SharedTrustKit() {
  static const std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
  static const TrustKit kit(dir->Path() + "trust");
  return kit;
}

}  // namespace kttest
