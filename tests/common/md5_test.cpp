/*
 * Tests the MD5 helpers: one-shot digests of text, buffers and files, an incremental CMD5, and
 * VerifyFileMD5. VerifyFileMD5 hashes a file followed by an optional key and compares the result
 * with an expected digest as exact text. Every way of hashing must agree on the known digests and
 * on a file larger than one read piece. VerifyFileMD5 logs on a mismatch, on a failed open and
 * when a key is used.
 */
#include "common/md5.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

struct KnownDigest {
  std::string input;
  std::string digest;
};

// RFC 1321 test suite, plus bytes that are not valid UTF-8 (GBK for a Chinese word):
// a text is hashed as the bytes it holds, never converted first.
const KnownDigest kKnownDigests[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {"\xd6\xd0\xce\xc4", "bcce109775e8e1972e9f5fcda3e12895"},
};

// Fills the buffer from an xorshift generator with a fixed seed, keeping each state's top byte, so
// every run gets the same content without a stored file.
std::string PseudoRandomBytes(size_t size) {
  std::string bytes(size, '\0');
  uint64_t state = 0x9e3779b97f4a7c15ull;
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<char>(state >> 56);
  }
  return bytes;
}

TEST(Md5Test, KnownDigestsFromTextBufferFileAndPieces) {
  kttest::TempDir dir;
  for (const KnownDigest& known : kKnownDigests) {
    SCOPED_TRACE("input: " + known.input);
    EXPECT_EQ(MD5OfText(known.input), known.digest);
    EXPECT_EQ(MD5OfBuffer(known.input.data(), known.input.size()), known.digest);

    const std::string path = dir.File("known.bin");
    kttest::WriteFile(path, known.input);
    EXPECT_EQ(MD5OfFile(path), known.digest);
    EXPECT_TRUE(VerifyFileMD5(path, known.digest, ""));

    CMD5 byteByByte;
    // Feeding one byte at a time checks that partial blocks carry over between Update calls.
    for (char c : known.input) byteByByte.Update(&c, 1);
    EXPECT_EQ(byteByByte.HexDigest(), known.digest);
  }
}

TEST(Md5Test, DigestIsStableAfterFinalisation) {
  CMD5 md5;
  // Once HexDigest has run, the digest is fixed and later Update calls do not change it.
  md5.Update(std::string_view("abc"));
  const std::string first = md5.HexDigest();
  md5.Update(std::string_view("more"));
  EXPECT_EQ(md5.HexDigest(), first);
  EXPECT_EQ(first, "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5Test, FileLargerThanOneReadPieceMatchesDigestOfSameBytes) {
  kttest::TempDir dir;
  const std::string bytes = PseudoRandomBytes(200 * 1024 + 7);
  const std::string path = dir.File("large.bin");
  kttest::WriteFile(path, bytes);

  const std::string expected = MD5OfBuffer(bytes.data(), bytes.size());
  EXPECT_EQ(MD5OfFile(path), expected);
  EXPECT_TRUE(VerifyFileMD5(path, expected, ""));
  // The last seven bytes take part: a file one byte shorter must differ.
  EXPECT_NE(MD5OfBuffer(bytes.data(), bytes.size() - 1), expected);
}

TEST(Md5Test, UpperCaseExpectedDigestDoesNotMatch) {
  kttest::TempDir dir;
  const std::string path = dir.File("abc.txt");
  kttest::WriteFile(path, "abc");
  kttest::LogCapture log;

  // The comparison is exact text, so the upper-case form of the right digest fails. The log shows
  // the given form, the computed lowercase one and the empty key.
  EXPECT_FALSE(VerifyFileMD5(path, "900150983CD24FB0D6963F7D28E17F72", ""));
  EXPECT_TRUE(log.Contains("[INFO]: File md5 compre not same \nFile name:" + path +
                           "\nOrigin md5:900150983CD24FB0D6963F7D28E17F72"
                           "\nCalc md5:900150983cd24fb0d6963f7d28e17f72\nAppend key:\n"))
      << log.Text();
}

TEST(Md5Test, MissingFileGivesEmptyDigestAndFalseAfterLogLine) {
  kttest::TempDir dir;
  const std::string path = dir.File("missing.bin");
  const std::string openFailed =
      "[ERROR]: Open file('" + path + "') for MD5 verify failed!Error code:2.\n";

  // Only this thread's lines: tests in other processes log mismatches meanwhile.
  kttest::ThreadLog digestLog;
  // A missing file gives an empty digest and logs the open failure with its error code.
  EXPECT_EQ(MD5OfFile(path), "");
  EXPECT_TRUE(digestLog.Contains(openFailed)) << digestLog.Text();

  kttest::ThreadLog verifyLog;
  // The open failure ends verification before any comparison, so no mismatch line appears.
  EXPECT_FALSE(VerifyFileMD5(path, "d41d8cd98f00b204e9800998ecf8427e", ""));
  EXPECT_TRUE(verifyLog.Contains(openFailed)) << verifyLog.Text();
  EXPECT_FALSE(verifyLog.Contains("compre not same")) << verifyLog.Text();
}

TEST(Md5Test, KeyBytesFollowFileBytes) {
  kttest::TempDir dir;
  const std::string path = dir.File("keyed.txt");
  kttest::WriteFile(path, "abc");
  const std::string fileThenKey = "70fb874a43097a25234382390c0baeb3";  // MD5("abcxyz")
  ASSERT_EQ(MD5OfText("abcxyz"), fileThenKey);

  struct Case {
    const char* name;
    std::string expected;
    std::string key;
    bool passes;
  };
  // The key is appended after the file's bytes, never before them. A keyed digest fails without
  // its key, and an unkeyed digest fails when a key is given.
  const Case cases[] = {
      {"file then key", fileThenKey, "xyz", true},
      {"file alone while a key is given", MD5OfText("abc"), "xyz", false},
      {"key then file", MD5OfText("xyzabc"), "xyz", false},
      {"keyed digest without the key", fileThenKey, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kttest::LogCapture log;
    EXPECT_EQ(VerifyFileMD5(path, c.expected, c.key), c.passes);
    // The key line is logged only when the key is not empty.
    EXPECT_EQ(log.Contains("[INFO]: The key for file md5 verify is '" + c.key + "'\n"),
              !c.key.empty())
        << log.Text();
  }
}

}  // namespace
