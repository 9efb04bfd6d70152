// The vendor's signature over a delivered file, in the form the minisign tool writes:
// an Ed25519 key known beforehand (a public key line in live.conf), a signature file
// beside the package, and a trusted comment that is signed together with the
// signature, so nobody can change the comment the log shows.
//
// Both signature forms the tool writes are accepted: "ED", which signs the BLAKE2b-512
// digest of the file (what it writes by default), and the older "Ed", which signs the
// bytes of the file themselves.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct MinisignPublicKey {
  std::array<unsigned char, 8> keyId{};
  std::array<unsigned char, 32> key{};
};

// The public key as `minisign -G` writes it: the Base64 line of the .pub file (an
// "untrusted comment:" line before it is allowed and skipped). False with `why` set
// for text that is not such a key.
bool ParseMinisignPublicKey(std::string_view text, MinisignPublicKey& key, std::string& why);

// A vendor rotates its key by shipping the next one beside the current one before it
// signs with it: at most this many keys are trusted at a time.
constexpr size_t kMaxTrustedKeys = 2;

// The key lines of live.conf's "PACKAGE PUBLIC KEY": one key, or the current and the
// next separated by a comma (spaces around it allowed). False with `why` set when a key
// does not parse, when one is empty, or when there are more than kMaxTrustedKeys;
// `keys` is then left empty.
bool ParseMinisignPublicKeys(std::string_view text, std::vector<MinisignPublicKey>& keys,
                             std::string& why);

// What the check of one signature found.
struct SignatureCheck {
  bool verified = false;
  // The signed comment ("timestamp:... file:..."); set only when it verified.
  std::string trustedComment;
  // Why it did not verify, in words for the log and a person reading it.
  std::string why;
};

// Checks `signatureText` (the whole .minisig file) over the file at `path` with `key`.
// Refused: a signature file that is not in the tool's form, a key id other than the
// key's, a signature or global signature that does not verify, an unreadable file.
SignatureCheck VerifyFileSignature(const MinisignPublicKey& key, std::string_view signatureText,
                                   const std::string& path);
// The same with a set of trusted keys: the key id in the signature picks the key, and a
// signature by none of them is refused.
SignatureCheck VerifyFileSignature(const std::vector<MinisignPublicKey>& keys,
                                   std::string_view signatureText, const std::string& path);

// The first word a verified trusted comment should hold and does not. The comment binds
// a signature to one release: words such as "version:3.3.0.12" and "file:bin/tool.dat",
// separated by spaces or tabs, among free words the vendor may add.
struct TokenMismatch {
  std::string expected;  // the token looked for, "version:3.3.0.12"
  std::string found;     // the comment's word with the same "version:" key; empty: none
};

// Nothing when every one of `expected` ("key:value") is a whole word of `comment`; else
// the first that is not. A longer word ("version:3.3.0.120") does not hold the token.
std::optional<TokenMismatch> FindTokenMismatch(std::string_view comment,
                                               const std::vector<std::string>& expected);
