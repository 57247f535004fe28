#pragma once
// The text a canvas draws: UTF-8 with every byte that starts no valid sequence left out.

#include <string>
#include <string_view>

namespace pulsetide::draw {

// The text up to its first NUL without the bytes that start no valid UTF-8 sequence (malformed,
// overlong, a surrogate, a non-character or beyond U+10FFFF).
std::string CleanUtf8(std::string_view text);

}  // namespace pulsetide::draw
