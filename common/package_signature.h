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
#include <string>
#include <string_view>

struct MinisignPublicKey {
  std::array<unsigned char, 8> keyId{};
  std::array<unsigned char, 32> key{};
};

// The public key as `minisign -G` writes it: the Base64 line of the .pub file (an
// "untrusted comment:" line before it is allowed and skipped). False with `why` set
// for text that is not such a key.
bool ParseMinisignPublicKey(std::string_view text, MinisignPublicKey& key, std::string& why);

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
