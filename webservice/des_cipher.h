// The DES block cipher in ECB mode with zero padding, as the stored proxy password
// uses it (its text form is Base64, common/base64.h).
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

