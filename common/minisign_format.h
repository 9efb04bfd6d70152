// What the signature verifier (package_signature.cpp) and the signer
// (package_signing.cpp) share of minisign's file formats: the fixed text and sizes, the
// key id as the tool prints it, and the BLAKE2b-512 digest of a file that the
// pre-hashed form signs. Internal to common/: other folders use the two headers above.
#pragma once

#include <sodium.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace minisign {

inline constexpr std::string_view kUntrusted = "untrusted comment:";
inline constexpr std::string_view kTrusted = "trusted comment: ";
// Algorithm tags as they stand at the start of the decoded key and signature: every
// key is "Ed"; a signature of the file's bytes is "Ed", one of its digest "ED".
inline constexpr std::string_view kLegacyTag = "Ed";
inline constexpr std::string_view kHashedTag = "ED";
inline constexpr size_t kTagSize = 2;
inline constexpr size_t kKeyIdSize = 8;
inline constexpr size_t kSignatureBlobSize = kTagSize + kKeyIdSize + crypto_sign_BYTES;
inline constexpr size_t kKeyBlobSize = kTagSize + kKeyIdSize + crypto_sign_PUBLICKEYBYTES;
inline constexpr size_t kFileDigestSize = crypto_generichash_BYTES_MAX;  // BLAKE2b-512

// sodium_init once for the process; false when the library cannot start.
bool SodiumReady();
// The text split into lines without their line ends ("\r\n" or "\n").
std::vector<std::string_view> Lines(std::string_view text);
// The key id as the tool shows it: the hex of its bytes from last to first.
std::string KeyIdText(const unsigned char* id);
// The BLAKE2b-512 digest of the file's bytes, streamed; false when it cannot be read.
bool FileDigest(const std::string& path, std::string& digest);

}  // namespace minisign
