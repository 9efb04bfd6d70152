// Base64 with the standard alphabet and "=" padding: Basic proxy credentials, the
// download servers' messages and the stored proxy password all carry it.
#pragma once

#include <string>
#include <string_view>

// No line breaks in the output.
std::string Base64Encode(std::string_view bytes);
// Blanks around the text are allowed, and line breaks and the bytes 1 and 2 anywhere
// in it are skipped (older writers left them in). False for any other character
// outside the alphabet or a length that is not a multiple of 4; `bytes` is then left
// as it was.
bool Base64Decode(std::string_view text, std::string& bytes);
