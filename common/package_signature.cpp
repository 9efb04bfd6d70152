#include "common/package_signature.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "common/base64.h"
#include "common/text.h"
#include "platform/file.h"

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";
// Signature algorithm tags as they stand at the start of the decoded key and signature.
constexpr std::string_view kLegacyTag = "Ed";
constexpr std::string_view kHashedTag = "ED";
constexpr size_t kSignatureBlobSize = 2 + 8 + crypto_sign_BYTES;
constexpr size_t kKeyBlobSize = 2 + 8 + crypto_sign_PUBLICKEYBYTES;
constexpr size_t kFileDigestSize = crypto_generichash_BYTES_MAX;  // BLAKE2b-512

bool SodiumReady() {
  // sodium_init may be called from several threads; later calls return 1.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The text split into lines without their line ends ("\r\n" or "\n").
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string KeyIdText(const unsigned char* id) {
  // The tool shows the id as the hex of its bytes from last to first.
  std::string text;
  for (int i = 7; i >= 0; --i) text += StrFormat("%02X", id[i]);
  return text;
}

// Streams the file through BLAKE2b-512, or reads it whole for the legacy form.
bool SignedMessage(const std::string& path, bool hashed, std::string& message) {
  if (!hashed) return platform::ReadWholeFile(path, message);
  platform::File file;
  if (!file.Open(path, platform::File::Mode::kRead)) return false;
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, kFileDigestSize);
  std::vector<unsigned char> buffer(256 * 1024);
  for (;;) {
    long got = file.Read(buffer.data(), buffer.size());
    if (got < 0) return false;
    if (got == 0) break;
    crypto_generichash_update(&state, buffer.data(), static_cast<unsigned long long>(got));
  }
  message.resize(kFileDigestSize);
  crypto_generichash_final(&state, reinterpret_cast<unsigned char*>(message.data()),
                           kFileDigestSize);
  return true;
}

}  // namespace

bool ParseMinisignPublicKey(std::string_view text, MinisignPublicKey& key, std::string& why) {
  std::string_view line;
  for (std::string_view candidate : Lines(text)) {
    candidate = Trim(candidate);
    if (candidate.empty() || candidate.starts_with(kUntrusted)) continue;
    line = candidate;
    break;
  }
  std::string blob;
  if (line.empty() || !Base64Decode(line, blob) || blob.size() != kKeyBlobSize) {
    why = "the public key is not a minisign public key";
    return false;
  }
  if (std::string_view(blob).substr(0, 2) != kLegacyTag) {
    why = "the public key is not an Ed25519 minisign key";
    return false;
  }
  std::memcpy(key.keyId.data(), blob.data() + 2, key.keyId.size());
  std::memcpy(key.key.data(), blob.data() + 10, key.key.size());
  return true;
}

SignatureCheck VerifyFileSignature(const MinisignPublicKey& key, std::string_view signatureText,
                                   const std::string& path) {
  SignatureCheck check;
  if (!SodiumReady()) {
    check.why = "the signature library could not start";
    return check;
  }
  // untrusted comment, signature, trusted comment, global signature.
  std::vector<std::string_view> lines = Lines(signatureText);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    check.why = "the signature file is not in minisign form";
    return check;
  }
  std::string blob;
  std::string global;
  if (!Base64Decode(Trim(lines[1]), blob) || blob.size() != kSignatureBlobSize ||
      !Base64Decode(Trim(lines[3]), global) || global.size() != crypto_sign_BYTES) {
    check.why = "the signature file is not in minisign form";
    return check;
  }
  const std::string_view tag = std::string_view(blob).substr(0, 2);
  if (tag != kLegacyTag && tag != kHashedTag) {
    check.why = "the signature uses an unknown algorithm";
    return check;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(blob.data());
  if (std::memcmp(bytes + 2, key.keyId.data(), key.keyId.size()) != 0) {
    check.why = StrFormat("the signature was made with another key (key id %s, expected %s)",
                          KeyIdText(bytes + 2).c_str(), KeyIdText(key.keyId.data()).c_str());
    return check;
  }
  const unsigned char* signature = bytes + 10;
  std::string message;
  if (!SignedMessage(path, tag == kHashedTag, message)) {
    check.why = "the file could not be read";
    return check;
  }
  if (crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), key.key.data()) != 0) {
    check.why = "the signature does not match the file";
    return check;
  }
  // The global signature covers the file signature and the trusted comment together.
  const std::string_view comment = lines[2].substr(kTrusted.size());
  std::string signedComment(reinterpret_cast<const char*>(signature), crypto_sign_BYTES);
  signedComment.append(comment);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global.data()),
                                  reinterpret_cast<const unsigned char*>(signedComment.data()),
                                  signedComment.size(), key.key.data()) != 0) {
    check.why = "the trusted comment's signature does not verify";
    return check;
  }
  check.verified = true;
  check.trustedComment = std::string(comment);
  return check;
}
