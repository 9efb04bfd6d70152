/*
 * Parses minisign public keys, checks a file's minisign signature against them, and checks the
 * trusted comment for required tokens. Key text may hold several comma-separated keys, and each
 * must decode to the "Ed" tag, an 8-byte key id and the Ed25519 key. Verification picks the key
 * whose id the signature names, checks the file's bytes or its BLAKE2b-512 digest according to the
 * tag, and then checks the global signature. Every failure leaves `verified` false with a reason
 * in `why`.
 */
#include "common/package_signature.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "common/base64.h"
#include "common/minisign_format.h"
#include "common/text.h"
#include "platform/file.h"

namespace {

using minisign::FileDigest;
using minisign::kHashedTag;
using minisign::KeyIdText;
using minisign::kKeyBlobSize;
using minisign::kLegacyTag;
using minisign::kSignatureBlobSize;
using minisign::kTrusted;
using minisign::kUntrusted;
using minisign::Lines;
using minisign::SodiumReady;

// The digest of the file for the pre-hashed form, its bytes for the legacy one.
bool SignedMessage(const std::string& path, bool hashed, std::string& message) {
  // The pre-hashed form streams the file, while the legacy form holds the whole file in memory.
  return hashed ? FileDigest(path, message) : platform::ReadWholeFile(path, message);
}

}  // namespace

bool ParseMinisignPublicKey(std::string_view text, MinisignPublicKey& key, std::string& why) {
  std::string_view line;
  // The first non-blank line that is not an untrusted comment is taken as the key; any lines after
  // it are ignored.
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
  // The blob is the 2-byte tag, the 8-byte key id at offset 2, then the key at offset 10, which
  // together make kKeyBlobSize.
  std::memcpy(key.keyId.data(), blob.data() + 2, key.keyId.size());
  std::memcpy(key.key.data(), blob.data() + 10, key.key.size());
  return true;
}

bool ParseMinisignPublicKeys(std::string_view text, std::vector<MinisignPublicKey>& keys,
                             std::string& why) {
  keys.clear();
  std::vector<std::string_view> parts;
  // Splits at every comma, so "a,,b" gives an empty middle part that then fails as not a minisign
  // key, and an empty text gives one empty part that fails the same way.
  for (;;) {
    const size_t comma = text.find(',');
    parts.push_back(Trim(text.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (parts.size() > kMaxTrustedKeys) {
    why = StrFormat("it holds %d keys, at most %d (the current and the next) are allowed",
                    static_cast<int>(parts.size()), static_cast<int>(kMaxTrustedKeys));
    return false;
  }
  std::vector<MinisignPublicKey> parsed;
  for (size_t i = 0; i < parts.size(); ++i) {
    MinisignPublicKey key;
    std::string keyWhy;
    if (!ParseMinisignPublicKey(parts[i], key, keyWhy)) {
      why = parts.size() == 1 ? keyWhy
                              : StrFormat("key %d of %d: %s", static_cast<int>(i + 1),
                                          static_cast<int>(parts.size()), keyWhy.c_str());
      return false;
    }
    parsed.push_back(key);
  }
  // `keys` was cleared at the start and stays empty unless every part parses.
  keys = std::move(parsed);
  return true;
}

SignatureCheck VerifyFileSignature(const MinisignPublicKey& key, std::string_view signatureText,
                                   const std::string& path) {
  return VerifyFileSignature(std::vector<MinisignPublicKey>{key}, signatureText, path);
}

SignatureCheck VerifyFileSignature(const std::vector<MinisignPublicKey>& keys,
                                   std::string_view signatureText, const std::string& path) {
  SignatureCheck check;
  if (!SodiumReady()) {
    check.why = "the signature library could not start";
    return check;
  }
  // untrusted comment, signature, trusted comment, global signature.
  std::vector<std::string_view> lines = Lines(signatureText);
  // Lines after the fourth are ignored; the first must be an untrusted comment and the third a
  // trusted comment.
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
  // The key id names the key that signed; during a rotation either trusted key may.
  const MinisignPublicKey* key = nullptr;
  std::string trustedIds;
  // The loop does not stop at a match, so the last key with that id wins, and it gathers every
  // trusted id for the error text.
  for (const MinisignPublicKey& candidate : keys) {
    if (std::memcmp(bytes + 2, candidate.keyId.data(), candidate.keyId.size()) == 0) {
      key = &candidate;
    }
    trustedIds += (trustedIds.empty() ? "" : " or ") + KeyIdText(candidate.keyId.data());
  }
  if (key == nullptr) {
    check.why = StrFormat("the signature was made with another key (key id %s, expected %s)",
                          KeyIdText(bytes + 2).c_str(), trustedIds.c_str());
    return check;
  }
  // The Ed25519 signature follows the 2-byte tag and the 8-byte key id.
  const unsigned char* signature = bytes + 10;
  std::string message;
  if (!SignedMessage(path, tag == kHashedTag, message)) {
    check.why = "the file could not be read";
    return check;
  }
  if (crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), key->key.data()) != 0) {
    check.why = "the signature does not match the file";
    return check;
  }
  // The global signature covers the file signature and the trusted comment together.
  const std::string_view comment = lines[2].substr(kTrusted.size());
  // The raw signature bytes, followed by the comment text without its "trusted comment: " prefix.
  std::string signedComment(reinterpret_cast<const char*>(signature), crypto_sign_BYTES);
  signedComment.append(comment);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global.data()),
                                  reinterpret_cast<const unsigned char*>(signedComment.data()),
                                  signedComment.size(), key->key.data()) != 0) {
    check.why = "the trusted comment's signature does not verify";
    return check;
  }
  check.verified = true;
  check.trustedComment = std::string(comment);
  return check;
}

std::optional<TokenMismatch> FindTokenMismatch(std::string_view comment,
                                               const std::vector<std::string>& expected) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t'; };
  for (const std::string& token : expected) {
    // A whole word: at the start or after a space, and at the end or before one. A
    // value may itself hold spaces (a file name), so this is no split into words.
    bool held = false;
    // Tries each occurrence until one is bounded by spaces or tabs at both ends: for "v:1" in
    // "v:10 v:1", the hit at 0 is followed by "0" and fails, while the hit at 5 ends the text and
    // holds.
    for (size_t at = comment.find(token); at != std::string_view::npos && !held;
         at = comment.find(token, at + 1)) {
      const size_t end = at + token.size();
      held = (at == 0 || isSpace(comment[at - 1])) &&
             (end == comment.size() || isSpace(comment[end]));
    }
    if (held) continue;
    TokenMismatch mismatch{token, std::string()};
    // The key is the token up to and including its first colon; a token without a colon gives an
    // empty key (npos + 1 wraps to 0), so `found` stays empty.
    const std::string_view key = std::string_view(token).substr(0, token.find(':') + 1);
    // Reports the first space-separated word that starts with the same key, so "version:2" missing
    // from "version:3 x" gives found "version:3".
    for (size_t at = 0; at < comment.size();) {
      while (at < comment.size() && isSpace(comment[at])) ++at;
      size_t end = at;
      while (end < comment.size() && !isSpace(comment[end])) ++end;
      const std::string_view word = comment.substr(at, end - at);
      if (!key.empty() && word.starts_with(key)) {
        mismatch.found = std::string(word);
        break;
      }
      at = end;
    }
    // Only the first missing token is reported; nullopt means every expected token is present.
    return mismatch;
  }
  return std::nullopt;
}
