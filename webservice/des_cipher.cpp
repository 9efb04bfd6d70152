// The low-level DES functions are deprecated in OpenSSL 3 but still in libcrypto and
// need no provider; the EVP route would need the legacy provider loaded at run time.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "webservice/des_cipher.h"

#include <openssl/crypto.h>
#include <openssl/des.h>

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

