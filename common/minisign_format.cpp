/*
 * Helpers that the minisign signer and verifier share: starting the library once, a line splitter
 * that drops "\r\n" or "\n", the key id printed from its last byte to its first, and a BLAKE2b
 * digest of a file read in 256 KiB pieces.
 */
#include "common/minisign_format.h"

#include "common/text.h"
#include "platform/file.h"

namespace minisign {

bool SodiumReady() {
  // sodium_init may be called from several threads; later calls return 1.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // An empty text gives no lines, and a text ending in "\n" gives no empty last line, because the
  // loop stops once nothing is left; "a\n\nb" gives "a", "" and "b".
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string KeyIdText(const unsigned char* id) {
  std::string text;
  for (int i = static_cast<int>(kKeyIdSize) - 1; i >= 0; --i) text += StrFormat("%02X", id[i]);
  return text;
}

bool FileDigest(const std::string& path, std::string& digest) {
  platform::File file;
  if (!file.Open(path, platform::File::Mode::kRead)) return false;
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, kFileDigestSize);
  std::vector<unsigned char> buffer(256 * 1024);
  for (;;) {
    long got = file.Read(buffer.data(), buffer.size());
    // A read error abandons the digest and leaves `digest` untouched, since it is only resized
    // after the whole file has been read.
    if (got < 0) return false;
    if (got == 0) break;
    crypto_generichash_update(&state, buffer.data(), static_cast<unsigned long long>(got));
  }
  digest.resize(kFileDigestSize);
  crypto_generichash_final(&state, reinterpret_cast<unsigned char*>(digest.data()),
                           kFileDigestSize);
  return true;
}

}  // namespace minisign
