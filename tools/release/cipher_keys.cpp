/*
 * Makes the vendor's RSA key pairs and proxy DES key, and decrypts the updater's RSA unit texts,
 * all through OpenSSL. Each OpenSSL object is held by a unique_ptr with its matching free
 * function, so every early return releases it. OpenSslError turns the error queue into the `why`
 * text.
 */
#include "tools/release/cipher_keys.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <memory>
#include <vector>

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct BnFree {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;
using BigNumber = std::unique_ptr<BIGNUM, BnFree>;

std::string OpenSslError(const std::string& what) {
  // Takes the earliest queued error and clears the rest, so a later failure does not report a
  // stale one. With an empty queue, only `what` is returned.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return what + ": " + text;
}

bool DecimalParam(const EVP_PKEY* key, const char* name, std::string& decimal) {
  BIGNUM* raw = nullptr;
  // The call allocates a new BIGNUM that `number` owns from here on. The decimal text is a
  // separate allocation, freed with OPENSSL_free.
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return false;
  BigNumber number(raw);
  char* text = BN_bn2dec(number.get());
  if (text == nullptr) return false;
  decimal = text;
  OPENSSL_free(text);
  return true;
}

// The secret key is wiped from the BIO's memory with it.
bool SecretPem(EVP_PKEY* key, std::string& pem) {
  Bio bio(BIO_new(BIO_s_secmem()));
  // The key is written with no cipher and no passphrase.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return false;
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  if (size <= 0) return false;
  // The data pointer lies inside the BIO, so it is copied out before the BIO is freed.
  pem.assign(data, static_cast<size_t>(size));
  return true;
}

Pkey ReadSecretKey(const std::string& secretPem, std::string& why) {
  Bio bio(BIO_new_mem_buf(secretPem.data(), static_cast<int>(secretPem.size())));
  Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // A PEM key of another type, such as EC, is refused here rather than failing later in
  // decryption.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    why = OpenSslError("not an RSA secret key in PEM form");
    return nullptr;
  }
  return key;
}

std::vector<std::string> SplitAtTabs(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t tab = text.find('\t', start);
    // Each tab ends a part: "a<tab>b" gives two parts, a trailing tab gives an empty last part,
    // and an empty text gives one empty part, which UnitNumber rejects.
    parts.push_back(text.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return parts;
    start = tab + 1;
  }
}

// A unit's number: digits of `radix` only, as the updater writes them.
BigNumber UnitNumber(const std::string& unit, int radix) {
  const char* digits = radix == 16 ? "0123456789abcdefABCDEF" : "0123456789";
  // The digit check also shuts out a leading '-', which the OpenSSL parsers would take as a sign.
  if (unit.empty() || unit.find_first_not_of(digits) != std::string::npos) return nullptr;
  BIGNUM* raw = nullptr;
  const int read = radix == 16 ? BN_hex2bn(&raw, unit.c_str()) : BN_dec2bn(&raw, unit.c_str());
  BigNumber number(raw);
  // The parsers return how many characters they consumed, and only a count equal to the unit's
  // length means the whole unit was read.
  return read == static_cast<int>(unit.size()) ? std::move(number) : nullptr;
}

}  // namespace

bool MakeRsaKeyPair(int bits, RsaKeyPair& pair, std::string& why) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1 ||
      EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    why = OpenSslError("making an RSA key failed");
    return false;
  }
  Pkey key(raw);
  if (!DecimalParam(key.get(), OSSL_PKEY_PARAM_RSA_E, pair.exponentDecimal) ||
      !DecimalParam(key.get(), OSSL_PKEY_PARAM_RSA_N, pair.modulusDecimal) ||
      !SecretPem(key.get(), pair.secretPem)) {
    why = OpenSslError("writing the RSA key failed");
    return false;
  }
  return true;
}

bool MakeProxyDesKey(std::string& key, std::string& why) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned kLetters = sizeof(kAlphabet) - 1;
  // Bytes at or above the last whole multiple of the alphabet's size are drawn again,
  // so that every character is equally likely.
  constexpr unsigned kLimit = 256 - 256 % kLetters;
  // kLetters is 62, so kLimit is 248: bytes 0 to 247 map four times onto each character, and bytes
  // 248 to 255 are drawn again.
  key.clear();
  while (key.size() < 8) {
    unsigned char byte = 0;
    if (RAND_bytes(&byte, 1) != 1) {
      why = OpenSslError("the random source failed");
      key.clear();
      return false;
    }
    if (byte < kLimit) key.push_back(kAlphabet[byte % kLetters]);
  }
  return true;
}

bool DecryptRsaUnits(const std::string& secretPem, const std::string& cipherUnits, int radix,
                     std::string& plain, std::string& why, bool* beyondModulus) {
  plain.clear();
  // Reset first, so a caller sees true only for the out-of-range case and never for another
  // failure.
  if (beyondModulus != nullptr) *beyondModulus = false;
  Pkey key = ReadSecretKey(secretPem, why);
  if (!key) return false;
  PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  // The updater encrypts raw units (no padding), as the vendor's servers expect them.
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1) {
    why = OpenSslError("the RSA key cannot decrypt");
    return false;
  }
  // The key's size in bytes, 384 for a 3072-bit key; raw RSA takes and gives exactly this many
  // bytes.
  const size_t modulusBytes = static_cast<size_t>(EVP_PKEY_get_size(key.get()));
  for (const std::string& unit : SplitAtTabs(cipherUnits)) {
    BigNumber number = UnitNumber(unit, radix);
    if (!number) {
      why = "a unit of the cipher text is not a number below the key's modulus";
      return false;
    }
    // A number from here on: one the key cannot decrypt is beyond its modulus.
    std::vector<unsigned char> in(modulusBytes);
    std::vector<unsigned char> out(modulusBytes);
    size_t outSize = out.size();
    // BN_bn2binpad left-pads the number with zeros to the modulus length and fails when it needs
    // more bytes. Raw decryption then fails for any value not below the modulus.
    if (BN_bn2binpad(number.get(), in.data(), static_cast<int>(in.size())) < 0 ||
        EVP_PKEY_decrypt(ctx.get(), out.data(), &outSize, in.data(), in.size()) != 1) {
      why = OpenSslError("a unit of the cipher text is not a number below the key's modulus");
      if (beyondModulus != nullptr) *beyondModulus = true;
      return false;
    }
    // The unit's number has no leading zero bytes: the updater's units are texts.
    size_t first = 0;
    while (first < outSize && out[first] == 0) ++first;
    // Raw output is padded to the modulus size, so a 384-byte key turns a unit holding "ab" into
    // 382 zero bytes followed by 'a' and 'b'. The units' texts are joined with nothing between
    // them.
    plain.append(reinterpret_cast<const char*>(out.data()) + first, outSize - first);
  }
  return true;
}
