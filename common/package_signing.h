// The vendor's side of the package signature (common/package_signature.h checks it):
// key pairs and key files in minisign's own formats, so keys move freely between the
// minisign tool and ours, and signatures in its pre-hashed form ("ED") with a trusted
// comment that carries the tokens the updater checks.
//
// A secret key file is encrypted as the tool encrypts it: the key bytes XORed with a
// stream that scrypt derives from the password and a random salt, and a BLAKE2b
// checksum that tells a wrong password from a right one. A key file made without a
// password (minisign -W) holds the key bytes as they are.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/package_signature.h"

// A secret signing key. Its bytes are wiped when it goes; it is never copied.
class MinisignSecretKey {
 public:
  MinisignSecretKey() = default;
  ~MinisignSecretKey();
  MinisignSecretKey(const MinisignSecretKey&) = delete;
  MinisignSecretKey& operator=(const MinisignSecretKey&) = delete;

  std::array<unsigned char, 8> keyId{};
  // Ed25519's secret key: the 32-byte seed followed by the public key.
  std::array<unsigned char, 64> secret{};

  MinisignPublicKey PublicKey() const;
};

// The cost of the password derivation (scrypt): what the tool uses by default, 1 GiB
// of memory and a few seconds, so that a stolen key file resists guessing.
struct ScryptCost {
  uint64_t opsLimit = 33554432;  // scryptsalsa208sha256 OPSLIMIT_SENSITIVE
  size_t memLimit = 1073741824;  // scryptsalsa208sha256 MEMLIMIT_SENSITIVE
};

// A new random key pair with a random key id. False with `why` set when the
// cryptographic library cannot start.
bool MakeMinisignKeyPair(MinisignSecretKey& key, std::string& why);

// The Base64 line of a public key ("RW..."), as live.conf and `minisign -P` take it.
std::string MinisignPublicKeyLine(const MinisignPublicKey& key);
// A .pub file as `minisign -G` writes it: an untrusted comment naming the key id, then
// the key line.
std::string MinisignPublicKeyFile(const MinisignPublicKey& key);

// A secret key file as `minisign -G` writes it: encrypted with `password`, or, without
// one, the key as it is (as `minisign -G -W` writes it). False with `why` set when the
// derivation fails (not enough memory for `cost`).
bool MinisignSecretKeyFile(const MinisignSecretKey& key,
                           const std::optional<std::string_view>& password, std::string& text,
                           std::string& why, const ScryptCost& cost = {});

// Whether the secret key file at hand needs a password to open. False with `why` set for
// text that is not a minisign secret key file.
bool SecretKeyNeedsPassword(std::string_view text, bool& needsPassword, std::string& why);

// Opens a secret key file (`password` is ignored for a key without one). False with
// `why` set: not a secret key file, an algorithm other than Ed25519 with scrypt and
// BLAKE2b, a wrong password, a key whose halves do not belong together.
bool ParseMinisignSecretKey(std::string_view text, std::string_view password,
                            MinisignSecretKey& key, std::string& why);

// The trusted comment of a release: "timestamp:<unix time>" first, as the tool writes
// it, then "version:<version>" and "file:<name>" (a package's file name, or a program
// file's path under the product folder with folders joined by "/"). False with `why`
// set for an empty version or name, a version with blanks, or either holding a control
// character (a line break would end the comment early).
bool MakeReleaseComment(int64_t timestamp, std::string_view version, std::string_view file,
                        std::string& comment, std::string& why);
// A trusted comment given as it stands must be one line: false with `why` set for a
// control character.
bool CheckTrustedComment(std::string_view comment, std::string& why);

// Signs the file at `path` in the pre-hashed form: the signature over its BLAKE2b-512
// digest, and the global signature over that signature and `trustedComment`. The whole
// .minisig text in `signatureText`. False with `why` set when the file cannot be read
// or the comment is not one line.
bool SignFile(const MinisignSecretKey& key, const std::string& path,
              std::string_view trustedComment, std::string& signatureText, std::string& why);
