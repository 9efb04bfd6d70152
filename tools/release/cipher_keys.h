// The vendor's own cipher keys for live.conf's "CIPHER OPTION": the RSA key pairs of the
// download report and of the account links, and the DES key of the stored proxy
// password. The public halves go into every copy of the product; the secret halves stay
// with the vendor's servers, as PKCS #8 PEM texts that any RSA tool reads.
#pragma once

#include <string>

// One RSA key pair: the public half as live.conf takes it, the secret half as PEM.
struct RsaKeyPair {
  std::string exponentDecimal;
  std::string modulusDecimal;
  std::string secretPem;
};

// RSA keys of this size: the strongest whose modulus fits live.conf's key buffer
// (a 4096-bit modulus has 1234 decimal digits and would be cut).
inline constexpr int kCipherRsaBits = 3072;

// A new key pair of `bits` bits with exponent 65537. False with `why` set when the
// random source or the key generation failed.
bool MakeRsaKeyPair(int bits, RsaKeyPair& pair, std::string& why);

// A new proxy-password key: 8 characters drawn evenly from letters and digits, which
// live.conf holds without quoting. False with `why` set when the random source failed.
bool MakeProxyDesKey(std::string& key, std::string& why);

// Decrypts `cipherUnits` (the units of the updater's RSA texts, in `radix` 16 or 10,
// joined with tabs) with the secret key `secretPem` and joins the plain units. False
// with `why` set for a key that is not an RSA secret key, or a unit that is no number
// below the modulus; `beyondModulus` (when given) tells the last case apart: a number
// this key cannot have made, as a text made with another key may be.
bool DecryptRsaUnits(const std::string& secretPem, const std::string& cipherUnits, int radix,
                     std::string& plain, std::string& why, bool* beyondModulus = nullptr);
