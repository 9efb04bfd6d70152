// The low-level DES functions are deprecated in OpenSSL 3 but still in libcrypto and
// need no provider; the EVP route would need the legacy provider loaded at run time.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "webservice/des_cipher.h"

#include <openssl/des.h>
#include <openssl/evp.h>

#include <cstring>

namespace des {

namespace {

bool Run(const std::string& key, const std::string& in, std::string& out, int direction) {
  if (key.size() != kBlockSize || in.size() % kBlockSize != 0) return false;
  DES_cblock keyBlock;
  std::memcpy(keyBlock, key.data(), kBlockSize);
  DES_key_schedule schedule;
  // The key is 8 plain characters: their low bits are not parity bits, so the key is
  // taken as it stands.
  DES_set_key_unchecked(&keyBlock, &schedule);
  out.assign(in.size(), '\0');
  for (size_t at = 0; at < in.size(); at += kBlockSize) {
    DES_cblock input;
    DES_cblock output;
    std::memcpy(input, in.data() + at, kBlockSize);
    DES_ecb_encrypt(&input, &output, &schedule, direction);
    std::memcpy(out.data() + at, output, kBlockSize);
  }
  OPENSSL_cleanse(&schedule, sizeof(schedule));
  return true;
}

}  // namespace

bool EncryptEcb(const std::string& key, const std::string& plain, std::string& cipher) {
  std::string padded = plain;
  padded.resize((plain.size() + kBlockSize - 1) / kBlockSize * kBlockSize, '\0');
  return Run(key, padded, cipher, DES_ENCRYPT);
}

bool DecryptEcb(const std::string& key, const std::string& cipher, std::string& plain) {
  return Run(key, cipher, plain, DES_DECRYPT);
}

}  // namespace des

namespace base64 {

std::string Encode(const std::string& bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  text.resize(written > 0 ? static_cast<size_t>(written) : 0);
  return text;
}

bool Decode(const std::string& text, std::string& bytes) {
  bytes.clear();
  std::string clean;
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == '\x01' || c == '\x02') continue;
    clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return false;
  if (clean.empty()) return true;
  std::string out(clean.size() / 4 * 3, '\0');
  int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(clean.data()),
                                static_cast<int>(clean.size()));
  if (written < 0) return false;
  // The block decoder counts the padding as zero bytes.
  size_t padding = 0;
  if (clean[clean.size() - 1] == '=') ++padding;
  if (clean[clean.size() - 2] == '=') ++padding;
  out.resize(static_cast<size_t>(written) - padding);
  bytes = out;
  return true;
}

}  // namespace base64
