/*
 * Base64 through OpenSSL's block functions, with a cleaning pass before decoding and the padding
 * subtracted after it.
 */
#include "common/base64.h"

#include <openssl/evp.h>

#include <vector>

std::string Base64Encode(std::string_view bytes) {
  if (bytes.empty()) return {};
  // Four characters per started group of three bytes, plus one for the terminating zero the
  // encoder writes: 5 bytes give 4*((5+2)/3)+1 = 9.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                               reinterpret_cast<const unsigned char*>(bytes.data()),
                               static_cast<int>(bytes.size()));
  out.resize(length > 0 ? static_cast<size_t>(length) : 0);
  return out;
}

bool Base64Decode(std::string_view text, std::string& bytes) {
  auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n' && c != '\x01' && c != '\x02') clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return false;
  if (clean.empty()) {
    bytes.clear();
    return true;
  }
  std::vector<unsigned char> out(clean.size() / 4 * 3 + 1);
  int length = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(clean.data()),
                               static_cast<int>(clean.size()));
  if (length < 0) return false;
  // The block decoder counts the padding as zero bytes.
  size_t padding = 0;
  // "QQ==" decodes to length 3, minus padding 2, leaving one byte; `bytes` is assigned only here,
  // so every earlier false leaves it as it was.
  if (clean.back() == '=') padding = clean[clean.size() - 2] == '=' ? 2 : 1;
  bytes.assign(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(length) - padding);
  return true;
}
