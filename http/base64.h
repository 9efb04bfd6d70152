// Base64 with the standard alphabet and padding, as Basic proxy credentials and the
// download servers' messages carry it.
#pragma once

#include <string>
#include <string_view>

std::string Base64Encode(std::string_view bytes);
// False when `text` is not Base64 (blanks around it are allowed); `bytes` unchanged.
bool Base64Decode(std::string_view text, std::string& bytes);
