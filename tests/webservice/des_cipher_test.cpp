/*
 * Checks the des ECB helpers. It tests known answers in both directions, zero padding of the last
 * block, and the refusal of keys that are not 8 bytes and of ciphertexts that are not whole
 * blocks. FromHex and ToHex convert the hex vectors to bytes and back, so the cases can be written
 * as text.
 */
#include "webservice/des_cipher.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string FromHex(const std::string& hex) {
  std::string bytes;
  // Reads two digits at a time. A trailing odd digit is dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

std::string ToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    // The high nibble comes first, so the byte 0xa5 becomes "a5".
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 15]);
  }
  return hex;
}

TEST(DesCipherTest, PublishedVectors) {
  struct Case {
    const char* key;
    std::string plain;
    const char* cipher;
  } cases[] = {
      // The worked example of the standard's textbook walk-through.
      {"133457799bbcdff1", FromHex("0123456789abcdef"), "85e813540f0ab405"},
      {"0e329232ea6d0d73", FromHex("8787878787878787"), "0000000000000000"},
      // Variable-plaintext known-answer test, first entry.
      {"0101010101010101", FromHex("8000000000000000"), "95f8a5e5dd31d900"},
      // The ECB example of the modes-of-operation standard: three blocks.
      {"0123456789abcdef", "Now is the time for all ",
       "3fa40e8a984d48156a271787ab8883f9893d51ec4b563b53"},
  };
  // Each case is encrypted and then decrypted, so a pass shows that both directions agree with the
  // vector and with each other.
  for (const Case& c : cases) {
    std::string cipher;
    ASSERT_TRUE(des::EncryptEcb(FromHex(c.key), c.plain, cipher)) << c.key;
    EXPECT_EQ(ToHex(cipher), c.cipher) << c.key;
    std::string plain;
    ASSERT_TRUE(des::DecryptEcb(FromHex(c.key), cipher, plain)) << c.key;
    EXPECT_EQ(plain, c.plain) << c.key;
  }
}

TEST(DesCipherTest, ZeroPaddingToWholeBlocks) {
  const std::string key = "73916024";
  struct Case {
    std::string plain;
    size_t cipherSize;
  } cases[] = {{"", 0}, {"a", 8}, {"1234567", 8}, {"12345678", 8}, {"123456789", 16}};
  for (const Case& c : cases) {
    std::string cipher;
    ASSERT_TRUE(des::EncryptEcb(key, c.plain, cipher));
    EXPECT_EQ(cipher.size(), c.cipherSize) << c.plain;
    std::string padded = c.plain;
    // Decryption returns the zero padding and does not strip it, so the expected text is the
    // plaintext extended with NUL bytes to the ciphertext size.
    padded.resize(c.cipherSize, '\0');
    std::string plain;
    ASSERT_TRUE(des::DecryptEcb(key, cipher, plain));
    EXPECT_EQ(plain, padded) << c.plain;
  }
}

TEST(DesCipherTest, RefusesWrongKeysAndPartialBlocks) {
  std::string out;
  // Keys of 7 and 9 bytes are refused, and so are ciphertexts of 7 and 9 bytes, which are not
  // whole 8-byte blocks.
  EXPECT_FALSE(des::EncryptEcb("1234567", "text", out));
  EXPECT_FALSE(des::EncryptEcb("123456789", "text", out));
  EXPECT_FALSE(des::DecryptEcb("12345678", std::string(7, 'x'), out));
  EXPECT_FALSE(des::DecryptEcb("12345678", std::string(9, 'x'), out));
}

}  // namespace
