// The DES block cipher in ECB mode with zero padding, and the Base64 text form that
// the stored proxy password uses.
#pragma once

#include <string>

namespace des {

inline constexpr size_t kBlockSize = 8;

// `plain` zero-padded to a multiple of 8 bytes (a text whose length already is one
// gets no padding; an empty text gives an empty result), each block enciphered with
// `key`, which must be 8 bytes (false otherwise).
bool EncryptEcb(const std::string& key, const std::string& plain, std::string& cipher);

// Each 8-byte block deciphered with `key`. False when the key is not 8 bytes or the
// cipher text's length is not a multiple of 8. The padding is left in place.
bool DecryptEcb(const std::string& key, const std::string& cipher, std::string& plain);

}  // namespace des

namespace base64 {

// Standard alphabet with "=" padding, no line breaks.
std::string Encode(const std::string& bytes);
// Line breaks and the bytes 1 and 2 are skipped (older writers left them in). False
// for any other character outside the alphabet or a length that is not a multiple
// of 4 after skipping.
bool Decode(const std::string& text, std::string& bytes);

}  // namespace base64
