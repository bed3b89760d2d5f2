/*
 * Decodes UTF-8 by hand, looks code points up in range tables and encodes them again.
 * toLowerUnicode joins the steps: decodeRune reads a code point and moves the index, toLowerRune
 * maps it through findRun, and appendRune writes the result. ASCII is answered by direct
 * comparison, without a table search.
 */
#include "redact/unicode.h"

#include <algorithm>
#include <iterator>

namespace redact {

namespace {

struct RuneRange {
  uint32_t lo, hi, stride;
};

struct LowerRun {
  uint32_t lo, hi, stride;
  int32_t delta;
};

#include "redact/unicode_tables.inc"

// Rows must be sorted by lo and must not overlap, since only the last row starting at or before r
// is checked.
template <typename Row, size_t N>
const Row* findRun(const Row (&rows)[N], uint32_t r) {
  auto it =
      std::upper_bound(std::begin(rows), std::end(rows), r, [](uint32_t v, const Row& row) { return v < row.lo; });
  if (it == std::begin(rows)) return nullptr;
  const Row* row = std::prev(it);
  // With lo 0x100 and stride 2, 0x102 matches and 0x103 does not. A stride of 0 would divide by
  // zero.
  if (r > row->hi || (r - row->lo) % row->stride != 0) return nullptr;
  return row;
}

}  // namespace

uint32_t decodeRune(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  size_t n = s.size() - i;
  // The bounds test comes first, so a sequence cut off at the end of s is never read past it.
  auto cont = [&](size_t k) { return k < n && (b(i + k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    uint32_t r = ((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
    i += 2;
    return r;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    uint32_t r = ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
    // Overlong forms and surrogates are refused: E0 80 80 gives 0 and ED A0 80 gives 0xD800, so
    // both fall through.
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) {
      i += 3;
      return r;
    }
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    uint32_t r = ((c & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) | (b(i + 3) & 0x3Fu);
    if (r >= 0x10000 && r <= 0x10FFFF) {
      i += 4;
      return r;
    }
  }
  // Just one byte is consumed, so decoding resumes at the very next one: a truncated E2 82 yields
  // two replacement runes.
  ++i;
  return kReplacementRune;
}

void appendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool isUpperRune(uint32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z';
  return findRun(kUpperRanges, r) != nullptr;
}

bool isLowerRune(uint32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z';
  return findRun(kLowerRanges, r) != nullptr;
}

bool isSpaceRune(uint32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

uint32_t toLowerRune(uint32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  const LowerRun* run = findRun(kLowerRuns, r);
  // The delta is signed because a lower-case form may lie below its capital.
  return run ? static_cast<uint32_t>(static_cast<int32_t>(r) + run->delta) : r;
}

std::string toLowerUnicode(std::string_view s) {
  std::string out;
  // Just a first estimate: an invalid byte grows into the three bytes of U+FFFD.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
      ++i;
      continue;
    }
    appendRune(out, toLowerRune(decodeRune(s, i)));
  }
  return out;
}

}  // namespace redact
