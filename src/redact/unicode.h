// The few Unicode facts that key classification needs: decoding UTF-8 into
// code points, upper- and lower-case letters, white space and simple
// lower-case mapping. Invalid UTF-8 bytes read as U+FFFD, one per byte.
// Pure functions over constant tables; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace redact {

constexpr uint32_t kReplacementRune = 0xFFFD;

// The code point at s[i] (i < s.size()); advances i past it.
uint32_t decodeRune(std::string_view s, size_t& i);
void appendRune(std::string& out, uint32_t r);

bool isUpperRune(uint32_t r);
bool isLowerRune(uint32_t r);
bool isSpaceRune(uint32_t r);
uint32_t toLowerRune(uint32_t r);

// s lower-cased rune by rune; ASCII text takes a fast path.
std::string toLowerUnicode(std::string_view s);

}  // namespace redact
