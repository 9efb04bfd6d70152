/*
 * Writes and reads minisign key files and writes .minisig signatures with libsodium. A secret key
 * file decodes to one fixed-size blob whose fields sit at the constant offsets below.
 * MinisignSecretKeyFile fills that blob, sealing its tail with ApplyPasswordStream when a password
 * is given, and ParseMinisignSecretKey runs the same steps backwards, then checks the checksum and
 * that the public half matches the seed. SignFile takes a key from MakeMinisignKeyPair or
 * ParseMinisignSecretKey and signs the file's digest, then that signature together with the
 * trusted comment. Buffers that hold key bytes here live in SecretBytes or are wiped before they
 * go.
 */
#include "common/package_signing.h"

#include <cstring>

#include "common/base64.h"
#include "common/minisign_format.h"
#include "common/text.h"

namespace {

using minisign::kKeyIdSize;
using minisign::kTagSize;

// The ScryptCost defaults are written as plain numbers in the header; these asserts stop the build
// if they ever differ from libsodium's sensitive scrypt limits.
static_assert(ScryptCost{}.opsLimit == crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_SENSITIVE);
static_assert(ScryptCost{}.memLimit == crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_SENSITIVE);

constexpr std::string_view kScryptTag = "Sc";
// Built with an explicit length of two zero bytes, because a string literal would end at its first
// NUL; it marks a key file without a password.
constexpr std::string_view kNoKdfTag{"\0\0", 2};
constexpr std::string_view kChecksumTag = "B2";
constexpr size_t kSaltSize = crypto_pwhash_scryptsalsa208sha256_SALTBYTES;
constexpr size_t kChecksumSize = crypto_generichash_BYTES;  // BLAKE2b-256

// The decoded secret key file, field by field as the tool lays it out.
constexpr size_t kKdfTagAt = kTagSize;
// The blob starts with three tags (signature algorithm, key derivation, checksum), each kTagSize
// bytes; each offset is the previous one plus the size of the field before it.
constexpr size_t kChecksumTagAt = kKdfTagAt + kTagSize;
constexpr size_t kSaltAt = kChecksumTagAt + kTagSize;
// The scrypt limits are stored as 8-byte little-endian numbers, the ops limit before the memory
// limit.
constexpr size_t kOpsLimitAt = kSaltAt + kSaltSize;
constexpr size_t kMemLimitAt = kOpsLimitAt + 8;
// What the password protects: key id, secret key, checksum.
constexpr size_t kSealedAt = kMemLimitAt + 8;
// The sealed part is the key id, then the 64-byte Ed25519 secret key, then the 32-byte checksum;
// DecodeSecretKeyFile accepts only a blob of exactly kSecretBlobSize bytes.
constexpr size_t kSealedSize = kKeyIdSize + crypto_sign_SECRETKEYBYTES + kChecksumSize;
constexpr size_t kSecretBlobSize = kSealedAt + kSealedSize;

// The trailing space is needed because the key id text is appended right after it.
constexpr std::string_view kPublicKeyComment = "untrusted comment: minisign public key ";
constexpr std::string_view kSecretKeyComment = "untrusted comment: minisign encrypted secret key";
constexpr std::string_view kSignatureComment =
    "untrusted comment: signature from minisign secret key";

// Bytes that hold secrets, wiped when they go.
class SecretBytes {
 public:
  // std::vector value-initializes its bytes, so a new SecretBytes is all zero;
  // MinisignSecretKeyFile relies on that for a key without a password.
  explicit SecretBytes(size_t size) : bytes_(size) {}
  ~SecretBytes() { sodium_memzero(bytes_.data(), bytes_.size()); }
  // Copies are refused so that each secret sits in one buffer, the one this destructor wipes.
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  unsigned char* Data() { return bytes_.data(); }
  size_t Size() const { return bytes_.size(); }

 private:
  std::vector<unsigned char> bytes_;
};

// Lowest byte first: 0x0201 puts 0x01 at at[0] and 0x02 at at[1], the other six bytes zero.
void PutLittleEndian(unsigned char* at, uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint64_t GetLittleEndian(const unsigned char* at) {
  uint64_t value = 0;
  // Reads from the last byte down so that at[0] ends lowest, undoing PutLittleEndian: 01 02 00 00
  // 00 00 00 00 gives 0x0201.
  for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

// BLAKE2b-256 of the algorithm tag, key id and secret key: how the tool tells that a
// password opened the key.
void Checksum(const MinisignSecretKey& key, unsigned char* out) {
  crypto_generichash_state state;
  // No hash key, and a 32-byte output; the tag hashed is the same algorithm tag written at the
  // start of the blob.
  crypto_generichash_init(&state, nullptr, 0, kChecksumSize);
  crypto_generichash_update(
      &state, reinterpret_cast<const unsigned char*>(minisign::kLegacyTag.data()), kTagSize);
  crypto_generichash_update(&state, key.keyId.data(), key.keyId.size());
  crypto_generichash_update(&state, key.secret.data(), key.secret.size());
  crypto_generichash_final(&state, out, kChecksumSize);
}

// XORs the sealed part of a key file with the stream scrypt derives from the password.
bool ApplyPasswordStream(unsigned char* sealed, std::string_view password,
                         const unsigned char* salt, uint64_t opsLimit, uint64_t memLimit,
                         std::string& why) {
  // The stream is exactly as long as the sealed part and is wiped when this returns.
  SecretBytes stream(kSealedSize);
  // Salt and limits come from the blob, so the same password rebuilds the same stream; on failure,
  // such as memory that cannot be had, the need is reported in MiB, e.g. 1073741824 >> 20 = 1024.
  if (crypto_pwhash_scryptsalsa208sha256(stream.Data(), stream.Size(), password.data(),
                                         password.size(), salt, opsLimit,
                                         static_cast<size_t>(memLimit)) != 0) {
    why = StrFormat("deriving the key from the password failed (%llu MiB of memory needed)",
                    static_cast<unsigned long long>(memLimit >> 20));
    return false;
  }
  // XOR is its own inverse, so this one loop seals a key when writing and unseals it when reading.
  for (size_t i = 0; i < kSealedSize; ++i) sealed[i] ^= stream.Data()[i];
  return true;
}

bool HasControlCharacter(std::string_view text) {
  for (char c : text) {
    // Bytes below 0x20 and DEL count; bytes from 0x80 up, as in UTF-8 text, pass.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The decoded blob of a secret key file; false with `why` set for other text.
bool DecodeSecretKeyFile(std::string_view text, SecretBytes& blob, std::string& why) {
  std::vector<std::string_view> lines = minisign::Lines(text);
  std::string decoded;
  // The first line must be an untrusted comment and the second must decode to exactly
  // kSecretBlobSize bytes, which keeps the memcpy below in bounds.
  const bool decodedOk = lines.size() >= 2 && lines[0].starts_with(minisign::kUntrusted) &&
                         Base64Decode(Trim(lines[1]), decoded) && decoded.size() == kSecretBlobSize;
  if (decodedOk) std::memcpy(blob.Data(), decoded.data(), kSecretBlobSize);
  // The decoded copy is wiped whether or not it was usable, since it may hold key bytes.
  sodium_memzero(decoded.data(), decoded.size());
  if (!decodedOk) {
    why = "the file is not a minisign secret key";
    return false;
  }
  // A view over the three tags only, the bytes before the salt.
  const std::string_view tags(reinterpret_cast<const char*>(blob.Data()), kSaltAt);
  // Accepted: the Ed25519 tag first, the checksum tag third, and as key derivation either the
  // scrypt tag or the zero tag of a key without a password.
  if (tags.substr(0, kTagSize) != minisign::kLegacyTag ||
      tags.substr(kChecksumTagAt, kTagSize) != kChecksumTag ||
      (tags.substr(kKdfTagAt, kTagSize) != kScryptTag &&
       tags.substr(kKdfTagAt, kTagSize) != kNoKdfTag)) {
    why = "the secret key uses algorithms other than Ed25519, scrypt and BLAKE2b";
    return false;
  }
  return true;
}

}  // namespace

MinisignSecretKey::~MinisignSecretKey() {
  sodium_memzero(secret.data(), secret.size());
}

MinisignPublicKey MinisignSecretKey::PublicKey() const {
  MinisignPublicKey key;
  key.keyId = keyId;
  // The second half of an Ed25519 secret key is its public key.
  std::memcpy(key.key.data(), secret.data() + crypto_sign_SEEDBYTES, key.key.size());
  return key;
}

bool MakeMinisignKeyPair(MinisignSecretKey& key, std::string& why) {
  if (!minisign::SodiumReady()) {
    why = "the signature library could not start";
    return false;
  }
  // The public key is discarded: it is also the second half of key.secret, from which PublicKey
  // reads it.
  unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_keypair(publicKey, key.secret.data());
  // The key id is random, not derived from the key.
  randombytes_buf(key.keyId.data(), key.keyId.size());
  return true;
}

std::string MinisignPublicKeyLine(const MinisignPublicKey& key) {
  // Decoded layout of the line: algorithm tag, key id, then the 32-byte public key.
  std::string blob(minisign::kLegacyTag);
  blob.append(reinterpret_cast<const char*>(key.keyId.data()), key.keyId.size());
  blob.append(reinterpret_cast<const char*>(key.key.data()), key.key.size());
  return Base64Encode(blob);
}

std::string MinisignPublicKeyFile(const MinisignPublicKey& key) {
  // Two lines, each ending in a newline: the comment with the key id text, then the key line.
  return std::string(kPublicKeyComment) + minisign::KeyIdText(key.keyId.data()) + "\n" +
         MinisignPublicKeyLine(key) + "\n";
}

bool MinisignSecretKeyFile(const MinisignSecretKey& key,
                           const std::optional<std::string_view>& password, std::string& text,
                           std::string& why, const ScryptCost& cost) {
  if (!minisign::SodiumReady()) {
    why = "the signature library could not start";
    return false;
  }
  SecretBytes blob(kSecretBlobSize);
  unsigned char* bytes = blob.Data();
  // Only the fields written below are set; salt, limits and checksum stay zero unless a password
  // fills them.
  std::memcpy(bytes, minisign::kLegacyTag.data(), kTagSize);
  // This tag decides later whether SecretKeyNeedsPassword reports a password and whether
  // ParseMinisignSecretKey unseals.
  std::memcpy(bytes + kKdfTagAt, (password ? kScryptTag : kNoKdfTag).data(), kTagSize);
  std::memcpy(bytes + kChecksumTagAt, kChecksumTag.data(), kTagSize);
  unsigned char* sealed = bytes + kSealedAt;
  // Key id and secret key go into the sealed part first, so the XOR below covers them.
  std::memcpy(sealed, key.keyId.data(), kKeyIdSize);
  std::memcpy(sealed + kKeyIdSize, key.secret.data(), key.secret.size());
  if (password) {
    // A key without a password keeps salt, limits and checksum zero, as the tool does.
    randombytes_buf(bytes + kSaltAt, kSaltSize);
    PutLittleEndian(bytes + kOpsLimitAt, cost.opsLimit);
    PutLittleEndian(bytes + kMemLimitAt, cost.memLimit);
    // The checksum is computed over the plain key and stored inside the sealed part, so it is
    // sealed too; a wrong password later unseals to bytes whose checksum differs.
    Checksum(key, sealed + kKeyIdSize + key.secret.size());
    if (!ApplyPasswordStream(sealed, *password, bytes + kSaltAt, cost.opsLimit, cost.memLimit, why))
      return false;
  }
  // Two lines: the comment, then the Base64 of the whole blob; the blob itself is wiped on return.
  text = std::string(kSecretKeyComment) + "\n" +
         Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes), blob.Size())) + "\n";
  return true;
}

bool SecretKeyNeedsPassword(std::string_view text, bool& needsPassword, std::string& why) {
  SecretBytes blob(kSecretBlobSize);
  if (!DecodeSecretKeyFile(text, blob, why)) return false;
  // Only the scrypt tag means a password is needed; the zero tag means none.
  needsPassword = std::memcmp(blob.Data() + kKdfTagAt, kScryptTag.data(), kTagSize) == 0;
  return true;
}

bool ParseMinisignSecretKey(std::string_view text, std::string_view password,
                            MinisignSecretKey& key, std::string& why) {
  if (!minisign::SodiumReady()) {
    why = "the signature library could not start";
    return false;
  }
  SecretBytes blob(kSecretBlobSize);
  if (!DecodeSecretKeyFile(text, blob, why)) return false;
  unsigned char* bytes = blob.Data();
  unsigned char* sealed = bytes + kSealedAt;
  const bool encrypted = std::memcmp(bytes + kKdfTagAt, kScryptTag.data(), kTagSize) == 0;
  // The limits come from the file, not from ScryptCost, so a file written with any cost opens.
  if (encrypted &&
      !ApplyPasswordStream(sealed, password, bytes + kSaltAt, GetLittleEndian(bytes + kOpsLimitAt),
                           GetLittleEndian(bytes + kMemLimitAt), why)) {
    return false;
  }
  std::memcpy(key.keyId.data(), sealed, kKeyIdSize);
  std::memcpy(key.secret.data(), sealed + kKeyIdSize, key.secret.size());
  // The checksum follows the key id and secret key inside the sealed part.
  const unsigned char* stored = sealed + kKeyIdSize + key.secret.size();
  unsigned char expected[kChecksumSize];
  Checksum(key, expected);
  // The tool leaves the checksum of a key without a password zero.
  const bool unchecked = !encrypted && sodium_is_zero(stored, kChecksumSize);
  if (!unchecked && sodium_memcmp(stored, expected, kChecksumSize) != 0) {
    // For an encrypted key a mismatch is reported as a wrong password, since another password
    // unseals to other bytes.
    why = encrypted ? "wrong password for that key"
                    : "the secret key is damaged (its checksum differs)";
    return false;
  }
  // Both halves must belong together, or every signature would fail to verify.
  unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
  SecretBytes again(crypto_sign_SECRETKEYBYTES);
  // Rebuilds the pair from the seed, the first 32 bytes of secret, and compares the public key it
  // yields with the stored second half.
  crypto_sign_seed_keypair(publicKey, again.Data(), key.secret.data());
  if (std::memcmp(publicKey, key.secret.data() + crypto_sign_SEEDBYTES, sizeof(publicKey)) != 0) {
    why = "the secret key is damaged (its public half does not match)";
    return false;
  }
  return true;
}

bool MakeReleaseComment(int64_t timestamp, std::string_view version, std::string_view file,
                        std::string& comment, std::string& why) {
  if (version.empty() || file.empty()) {
    why = "a release signature needs both a version and a file name";
    return false;
  }
  // A blank would split the version into two words of the comment; the file name is checked only
  // for control characters.
  if (version.find_first_of(" \t") != std::string_view::npos) {
    why = "the version holds a blank";
    return false;
  }
  if (HasControlCharacter(version) || HasControlCharacter(file)) {
    why = "the version or the file name holds a control character";
    return false;
  }
  comment = StrFormat("timestamp:%lld version:", static_cast<long long>(timestamp));
  comment.append(version).append(" file:").append(file);
  return true;
}

bool CheckTrustedComment(std::string_view comment, std::string& why) {
  // The signature text puts one item per line, so a line break would end the trusted comment
  // early.
  if (HasControlCharacter(comment)) {
    why = "the trusted comment must be one line without control characters";
    return false;
  }
  return true;
}

bool SignFile(const MinisignSecretKey& key, const std::string& path,
              std::string_view trustedComment, std::string& signatureText, std::string& why) {
  if (!CheckTrustedComment(trustedComment, why)) return false;
  if (!minisign::SodiumReady()) {
    why = "the signature library could not start";
    return false;
  }
  std::string digest;
  // The signature covers this digest, not the file's bytes; the hashed tag in the blob tells a
  // verifier to hash the file the same way.
  if (!minisign::FileDigest(path, digest)) {
    why = "the file '" + path + "' cannot be read";
    return false;
  }
  // Blob layout: hashed tag, key id, 64-byte signature; the key id lets a verifier pick the key.
  std::string blob(minisign::kHashedTag);
  blob.append(reinterpret_cast<const char*>(key.keyId.data()), key.keyId.size());
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(digest.data()),
                       digest.size(), key.secret.data());
  blob.append(reinterpret_cast<const char*>(signature), sizeof(signature));
  // The global signature binds the comment to this signature.
  std::string signedComment(reinterpret_cast<const char*>(signature), sizeof(signature));
  signedComment.append(trustedComment);
  unsigned char global[crypto_sign_BYTES];
  crypto_sign_detached(global, nullptr,
                       reinterpret_cast<const unsigned char*>(signedComment.data()),
                       signedComment.size(), key.secret.data());
  // Four lines in order: untrusted comment, signature blob, the trusted comment after
  // minisign::kTrusted, and the global signature.
  signatureText =
      std::string(kSignatureComment) + "\n" + Base64Encode(blob) + "\n" +
      std::string(minisign::kTrusted) + std::string(trustedComment) + "\n" +
      Base64Encode(std::string_view(reinterpret_cast<const char*>(global), sizeof(global))) + "\n";
  return true;
}
