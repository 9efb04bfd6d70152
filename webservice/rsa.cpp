/*
 * Encrypts text with an RSA public key held as two OpenSSL big numbers. SetPublicKey parses the
 * decimal exponent and modulus, checks them and picks a unit size from the modulus length; Encrypt
 * cuts the text into units of that size, and EncryptUnit reads each unit's bytes as a number,
 * raises it to the exponent modulo the modulus and prints it in radix 10 or 16. Until a key is
 * accepted the key pointer is empty and UnitSize returns 0.
 */
#include "webservice/rsa.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>

#include "common/log4c.h"

namespace {

struct BnDeleter {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
struct CtxDeleter {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using BigNumber = std::unique_ptr<BIGNUM, BnDeleter>;

bool IsDecimal(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](unsigned char c) { return std::isdigit(c) != 0; });
}

BigNumber FromDecimal(const std::string& text) {
  if (!IsDecimal(text)) return nullptr;
  BIGNUM* n = nullptr;
  // BN_dec2bn returns the number of digits it read, 0 on failure; anything short of the whole text
  // is refused.
  if (BN_dec2bn(&n, text.c_str()) != static_cast<int>(text.size())) {
    BN_free(n);
    return nullptr;
  }
  return BigNumber(n);
}

// The number in radix 10 or 16 (lower case, no leading zeros).
std::string NumberText(const BIGNUM* n, int radix) {
  char* raw = radix == 10 ? BN_bn2dec(n) : BN_bn2hex(n);
  if (raw == nullptr) return {};
  std::string text(raw);
  OPENSSL_free(raw);
  if (radix == 16) {
    // BN_bn2hex writes upper-case digits padded to whole bytes: ten comes out as "0A" and ends as
    // "a"; zero ends as "0".
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    size_t first = text.find_first_not_of('0');
    text = first == std::string::npos ? std::string("0") : text.substr(first);
  }
  return text;
}

}  // namespace

struct CRSA::Key {
  BigNumber exponent;
  BigNumber modulus;
  size_t unitSize = 0;
};

CRSA::CRSA() = default;
CRSA::~CRSA() = default;

bool CRSA::SetPublicKey(const std::string& exponentDecimal, const std::string& modulusDecimal) {
  // The old key is dropped first, so a refused key leaves none held.
  key_.reset();
  auto key = std::make_unique<Key>();
  key->exponent = FromDecimal(exponentDecimal);
  key->modulus = FromDecimal(modulusDecimal);
  if (!key->exponent || !key->modulus || BN_is_zero(key->exponent.get())) {
    LogEvent("[ERROR]: RSA public key is not a pair of decimal numbers.");
    return false;
  }
  size_t bytes = static_cast<size_t>(BN_num_bytes(key->modulus.get()));
  if (bytes < kMinModulusBytes) {
    LogEvent("[ERROR]: RSA modulus of %d bytes is shorter than %d bytes.", static_cast<int>(bytes),
             static_cast<int>(kMinModulusBytes));
    return false;
  }
  // A 1024-bit modulus has 128 bytes and gets units of 100; a 512-bit one has 64 bytes and gets
  // 50; 63 bytes are refused. Each unit then stays below the modulus: 50 bytes are under 2^400,
  // while 64 bytes start at 2^504.
  key->unitSize = bytes >= kLargeModulusBytes ? kLargeUnit : kSmallUnit;
  key_ = std::move(key);
  return true;
}

size_t CRSA::UnitSize() const {
  return key_ ? key_->unitSize : 0;
}

bool CRSA::EncryptUnit(const std::string& unit, int radix, std::string& cipher) const {
  cipher.clear();
  if (!key_) {
    LogEvent("[ERROR]: RSA public key is not set.");
    return false;
  }
  if (radix != 10 && radix != 16) {
    LogEvent("[ERROR]: RSA cipher radix %d is not supported.", radix);
    return false;
  }
  if (unit.size() > key_->unitSize) {
    LogEvent("[ERROR]: Plain unit length can not be greater than %d Bytes.",
             static_cast<int>(key_->unitSize));
    return false;
  }
  BigNumber message(BN_bin2bn(reinterpret_cast<const unsigned char*>(unit.data()),
                              static_cast<int>(unit.size()), nullptr));
  BigNumber result(BN_new());
  std::unique_ptr<BN_CTX, CtxDeleter> context(BN_CTX_new());
  if (!message || !result || !context ||
      BN_mod_exp(result.get(), message.get(), key_->exponent.get(), key_->modulus.get(),
                 context.get()) != 1) {
    LogEvent("[ERROR]: RSA encryption failed.");
    return false;
  }
  cipher = NumberText(result.get(), radix);
  return !cipher.empty();
}

bool CRSA::Encrypt(const std::string& plain, int radix, std::string& cipher) const {
  cipher.clear();
  const size_t unitSize = UnitSize();
  if (unitSize == 0) {
    LogEvent("[ERROR]: RSA public key is not set.");
    return false;
  }
  std::string joined;
  // A text of 230 bytes with units of 100 gives units of 100, 100 and 30, and three numbers joined
  // by two tabs; an empty text skips the loop.
  for (size_t at = 0; at < plain.size(); at += unitSize) {
    std::string unit;
    // A failing unit ends the call with the cipher text still cleared; the radix is checked inside
    // EncryptUnit, unit by unit.
    if (!EncryptUnit(plain.substr(at, unitSize), radix, unit)) return false;
    if (!joined.empty()) joined.push_back('\t');
    joined += unit;
  }
  cipher = joined;
  return true;
}
