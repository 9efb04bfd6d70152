// RSA public-key encryption of texts for the vendor's server, which holds the private
// key. A text is cut into units and each unit is encrypted on its own: the unit's
// bytes, first byte most significant, form the number m, and m^e mod n is written in
// the radix the caller asks for (10, or 16 in lower-case digits, no leading zeros).
// The encrypted units are joined with tabs.
#pragma once

#include <memory>
#include <string>

class CRSA {
 public:
  // Units are this long for a modulus of kLargeModulusBytes or more, else kSmallUnit;
  // a modulus shorter than kMinModulusBytes is refused.
  static constexpr size_t kLargeUnit = 100;
  static constexpr size_t kSmallUnit = 50;
  static constexpr size_t kLargeModulusBytes = 128;
  static constexpr size_t kMinModulusBytes = 64;

  CRSA();
  ~CRSA();
  CRSA(const CRSA&) = delete;
  CRSA& operator=(const CRSA&) = delete;

  // The public exponent and the modulus as decimal texts. False (logged, no key held)
  // when either is not a positive decimal number or the modulus is too short.
  bool SetPublicKey(const std::string& exponentDecimal, const std::string& modulusDecimal);

  // The unit size of the key held; 0 without a key.
  size_t UnitSize() const;

  // The whole text, unit by unit. False (logged) without a key or for a radix other
  // than 10 and 16. An empty text gives an empty cipher text.
  bool Encrypt(const std::string& plain, int radix, std::string& cipher) const;
  // One unit; false (logged) when it is longer than UnitSize().
  bool EncryptUnit(const std::string& unit, int radix, std::string& cipher) const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
};
