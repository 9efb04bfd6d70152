#include "common/md5.h"

#include <openssl/evp.h>

#include <cstdio>
#include <vector>

#include "common/log4c.h"
#include "platform/process.h"

namespace {

// Big enough that reading costs few system calls, small enough that memory use stays
// independent of the file size.
constexpr size_t kReadPiece = 64 * 1024;

std::string HexText(const unsigned char* bytes, unsigned size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (unsigned i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0f];
  }
  return text;
}

// The algorithm object is looked up once; a per-call lookup shows on small inputs.
const EVP_MD* Md5Algorithm() {
  static const EVP_MD* const algorithm = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return fetched != nullptr ? fetched : EVP_md5();
  }();
  return algorithm;
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Feeds the whole file to `md5`. False, after the open-failure log line, when the file
// cannot be opened. The file is opened for shared reading: others may write it
// meanwhile, and we hash whatever the reads return.
bool HashFile(const std::string& path, CMD5& md5) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (file == nullptr) {
    LogEvent("[ERROR]: Open file('%s') for MD5 verify failed!Error code:%d.", path.c_str(),
             platform::LastError());
    return false;
  }
  // Our reads are whole pieces already; stdio's own buffer would only add a copy.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  std::vector<unsigned char> piece(kReadPiece);
  for (;;) {
    const size_t got = std::fread(piece.data(), 1, piece.size(), file.get());
    if (got == 0) break;
    md5.Update(piece.data(), got);
  }
  return true;
}

}  // namespace

struct CMD5::Context {
  EVP_MD_CTX* evp = EVP_MD_CTX_new();
  bool ok = false;
  ~Context() { EVP_MD_CTX_free(evp); }
};

CMD5::CMD5() : context_(std::make_unique<Context>()) {
  context_->ok =
      context_->evp != nullptr && EVP_DigestInit_ex(context_->evp, Md5Algorithm(), nullptr) == 1;
}

CMD5::~CMD5() = default;

void CMD5::Update(const void* data, size_t size) {
  if (!digest_.empty() || !context_->ok || size == 0) return;
  context_->ok = EVP_DigestUpdate(context_->evp, data, size) == 1;
}

const std::string& CMD5::HexDigest() {
  if (digest_.empty() && context_->ok) {
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    if (EVP_DigestFinal_ex(context_->evp, bytes, &size) == 1) digest_ = HexText(bytes, size);
    context_->ok = false;
  }
  return digest_;
}

std::string MD5OfBuffer(const void* data, size_t size) {
  CMD5 md5;
  md5.Update(data, size);
  return md5.HexDigest();
}

std::string MD5OfText(const std::string& text) {
  return MD5OfBuffer(text.data(), text.size());
}

std::string MD5OfFile(const std::string& path) {
  CMD5 md5;
  if (!HashFile(path, md5)) return {};
  return md5.HexDigest();
}

bool VerifyFileMD5(const std::string& path, const std::string& expected, const std::string& key) {
  CMD5 md5;
  if (!HashFile(path, md5)) return false;
  if (!key.empty()) {
    md5.Update(key);
    LogEvent("[INFO]: The key for file md5 verify is '%s'", key.c_str());
  }
  const std::string& actual = md5.HexDigest();
  if (actual != expected) {
    LogEvent(
        "[INFO]: File md5 compre not same \nFile name:%s\nOrigin md5:%s\nCalc md5:%s\nAppend "
        "key:%s",
        path.c_str(), expected.c_str(), actual.c_str(), key.c_str());
    return false;
  }
  return true;
}
