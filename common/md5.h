// MD5 digests (RFC 1321) of texts, memory and files, and the check of a file against
// an expected digest. A digest text is always the 16 digest bytes as 32 lower-case
// hexadecimal characters, high nibble first. Nothing here throws; every call uses its
// own context, so any number of threads may hash at once.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

// A running digest: feed bytes in any number of pieces, then read the digest text.
// Asking for the digest again returns the same text; bytes fed after that are ignored.
class CMD5 {
 public:
  CMD5();
  ~CMD5();
  CMD5(const CMD5&) = delete;
  CMD5& operator=(const CMD5&) = delete;

  void Update(const void* data, size_t size);
  void Update(std::string_view bytes) { Update(bytes.data(), bytes.size()); }
  const std::string& HexDigest();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
  std::string digest_;
};

// Digest of the text's bytes as given (already in the local code page), without a
// terminator. An empty text gives the digest of zero bytes.
std::string MD5OfText(const std::string& text);

std::string MD5OfBuffer(const void* data, size_t size);

// Digest of the file's bytes; an empty text (and a log line) when it cannot be opened.
// The file is streamed, so memory use does not depend on its size.
std::string MD5OfFile(const std::string& path);

// True when the digest of the file's bytes followed by the key's bytes is exactly
// `expected` (letter case counts). False, with a log line, when the file cannot be
// opened or the digests differ.
bool VerifyFileMD5(const std::string& path, const std::string& expected, const std::string& key);
