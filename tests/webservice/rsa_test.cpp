/*
 * Checks CRSA, which encrypts text as RSA units under a decimal public key and joins the units'
 * numbers with tabs in radix 10 or 16. A private-key decryption built on OpenSSL BIGNUM does what
 * the server does, so each test can prove the server gets back the exact bytes. The unit size, 50
 * or 100 bytes, follows the modulus length. Keys that are not decimal, calls without a key and
 * other radixes are refused.
 */
#include "webservice/rsa.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/live_conf.h"
#include "tests/webservice/command_fixture.h"
#include "tests/webservice/rsa_test_keys.h"

namespace kttest {
namespace {

struct BnFree {
  // Lets Bn free its BIGNUM with BN_free.
  void operator()(BIGNUM* n) const { BN_free(n); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn Parse(const std::string& text, int radix) {
  BIGNUM* n = nullptr;
  // Both parsers return the count of characters consumed, so the check fails for any text that is
  // not wholly digits of the radix.
  int used = radix == 10 ? BN_dec2bn(&n, text.c_str()) : BN_hex2bn(&n, text.c_str());
  EXPECT_EQ(used, static_cast<int>(text.size())) << text;
  return Bn(n);
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

// What the vendor's server does with a cipher text: each unit back to its bytes.
std::string Decrypt(const std::string& cipher, int radix, const std::string& modulus,
                    const std::string& privateExponent) {
  Bn n = Parse(modulus, 10);
  Bn d = Parse(privateExponent, 10);
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_new(), BN_CTX_free);
  std::string plain;
  for (const std::string& unit : Split(cipher, '\t')) {
    Bn c = Parse(unit, radix);
    Bn m(BN_new());
    EXPECT_EQ(BN_mod_exp(m.get(), c.get(), d.get(), n.get(), context.get()), 1);
    // BN_num_bytes drops leading zero bytes, so the round trip holds only for units whose first
    // byte is not zero, as in the test text.
    std::string bytes(static_cast<size_t>(BN_num_bytes(m.get())), '\0');
    BN_bn2bin(m.get(), reinterpret_cast<unsigned char*>(bytes.data()));
    plain += bytes;
  }
  return plain;
}

// 2^(bits-1) + 1 in decimal: a modulus of exactly `bits` bits.
std::string ModulusOfBits(int bits) {
  Bn n(BN_new());
  // For bits = 3: setting bit 2 gives 4, adding 1 gives 5, binary 101.
  BN_set_bit(n.get(), bits - 1);
  BN_add_word(n.get(), 1);
  char* text = BN_bn2dec(n.get());
  std::string result(text);
  OPENSSL_free(text);
  return result;
}

struct KeyCase {
  const char* name;
  std::string exponent;
  std::string modulus;
  std::string privateExponent;
  // The plain bytes per unit CRSA must report for this key.
  size_t unitSize;
};

std::vector<KeyCase> Keys() {
  return {
      {"report key", CLiveConf::kDefaultReportRsaExponent, CLiveConf::kDefaultReportRsaModulus,
       kReportRsaPrivateExponent, 100},
      {"account key", CLiveConf::kDefaultAccountRsaExponent, CLiveConf::kDefaultAccountRsaModulus,
       kAccountRsaPrivateExponent, 50},
  };
}

TEST(RsaTest, TheServerReadsWhatWasEncryptedUnitByUnit) {
  std::string text;
  // Each line is 41 bytes plus its index digits (the two Chinese characters take three UTF-8 bytes
  // each), so 23 lines give 10×42 + 13×43 = 979 bytes: 10 units of 100 or 20 of 50, the last one
  // partial.
  for (int i = 0; i < 23; ++i)
    text += "username=张三&password=0123456789abcdef" + std::to_string(i);
  for (const KeyCase& key : Keys()) {
    CRSA rsa;
    ASSERT_TRUE(rsa.SetPublicKey(key.exponent, key.modulus)) << key.name;
    EXPECT_EQ(rsa.UnitSize(), key.unitSize) << key.name;
    for (int radix : {10, 16}) {
      std::string cipher;
      ASSERT_TRUE(rsa.Encrypt(text, radix, cipher)) << key.name;
      std::vector<std::string> units = Split(cipher, '\t');
      // Ceiling division, e.g. (979 + 99) / 100 = 10 units.
      EXPECT_EQ(units.size(), (text.size() + key.unitSize - 1) / key.unitSize) << key.name;
      // No separator after the last unit, and no unit starts with a zero digit.
      EXPECT_NE(cipher.back(), '\t');
      const char* digits = radix == 10 ? "0123456789" : "0123456789abcdef";
      for (const std::string& unit : units) {
        EXPECT_EQ(unit.find_first_not_of(digits), std::string::npos)
            << key.name << " " << radix << ": " << unit;
        EXPECT_NE(unit[0], '0');
      }
      EXPECT_EQ(Decrypt(cipher, radix, key.modulus, key.privateExponent), text)
          << key.name << " radix " << radix;
    }
  }
}

TEST(RsaTest, AUnitOverTheLimitIsRefused) {
  for (const KeyCase& key : Keys()) {
    CRSA rsa;
    ASSERT_TRUE(rsa.SetPublicKey(key.exponent, key.modulus));
    std::string cipher;
    // Exactly unitSize bytes are accepted; this fills cipher, so the refusal below must empty it.
    EXPECT_TRUE(rsa.EncryptUnit(std::string(key.unitSize, 'x'), 10, cipher)) << key.name;
    ThreadLog log;
    EXPECT_FALSE(rsa.EncryptUnit(std::string(key.unitSize + 1, 'x'), 10, cipher)) << key.name;
    EXPECT_EQ(cipher, "");
    EXPECT_TRUE(log.Contains("[ERROR]: Plain unit length can not be greater than " +
                             std::to_string(key.unitSize) + " Bytes."))
        << log.Text();
  }
}

TEST(RsaTest, UnitSizeFollowsTheModulusLength) {
  struct Case {
    int bits;
    size_t unitSize;  // 0: refused
  } cases[] = {{504, 0}, {505, 50}, {1016, 50}, {1017, 100}, {2048, 100}};
  for (const Case& c : cases) {
    CRSA rsa;
    EXPECT_EQ(rsa.SetPublicKey("65537", ModulusOfBits(c.bits)), c.unitSize != 0) << c.bits;
    EXPECT_EQ(rsa.UnitSize(), c.unitSize) << c.bits;
  }
}

TEST(RsaTest, RefusesKeysThatAreNotDecimalAndCallsWithoutKeyOrRadix) {
  CRSA rsa;
  std::string cipher;
  EXPECT_FALSE(rsa.Encrypt("text", 10, cipher));
  // An empty modulus or exponent, a hex exponent, a non-digit after the modulus and a zero
  // exponent are refused, and each refusal leaves UnitSize at 0.
  for (const auto& [exponent, modulus] : std::vector<std::pair<std::string, std::string>>{
           {"65537", ""},
           {"", CLiveConf::kDefaultReportRsaModulus},
           {"0x10001", CLiveConf::kDefaultReportRsaModulus},
           {"65537", std::string(CLiveConf::kDefaultReportRsaModulus) + "z"},
           {"0", CLiveConf::kDefaultReportRsaModulus}}) {
    EXPECT_FALSE(rsa.SetPublicKey(exponent, modulus)) << exponent << " / " << modulus;
    EXPECT_EQ(rsa.UnitSize(), 0u);
  }
  ASSERT_TRUE(rsa.SetPublicKey("65537", CLiveConf::kDefaultReportRsaModulus));
  // Radix 8 is refused even with a key set; empty text succeeds with an empty cipher.
  EXPECT_FALSE(rsa.Encrypt("text", 8, cipher));
  ASSERT_TRUE(rsa.Encrypt("", 16, cipher));
  EXPECT_EQ(cipher, "");
}

}  // namespace
}  // namespace kttest
