#include "internal/core/text.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace core {

namespace {

// Decodes the UTF-8 sequence at s[i]; returns its length, 0 when invalid.
size_t decodeRune(std::string_view s, size_t i, uint32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = s.size() - i;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF && n >= 2 && cont(i + 1)) {
    cp = ((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && n >= 3 && cont(i + 1) && cont(i + 2)) {
    cp = ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
    // Overlong forms and surrogates are not valid UTF-8.
    if (cp < 0x800 || (cp >= 0xD800 && cp < 0xE000)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && n >= 4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    cp = ((c & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) | (b(i + 3) & 0x3Fu);
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

// Printable in the sense of the %q verb: letters, marks, numbers,
// punctuation, symbols and the ASCII space. A conservative approximation for
// non-ASCII: controls, format characters, line/paragraph separators and
// non-ASCII spaces are escaped; the rest is printed.
bool printableRune(uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp < 0x7F) return true;
  if (cp >= 0x80 && cp < 0xA0) return false;   // C1 controls
  if (cp == 0xA0 || cp == 0xAD) return false;  // nbsp, soft hyphen
  if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F)) return false;
  if (cp >= 0x2028 && cp <= 0x202F) return false;
  if (cp >= 0x205F && cp <= 0x206F) return false;
  if (cp == 0x3000 || cp == 0xFEFF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  if (cp == 0xFFFE || cp == 0xFFFF) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp = 0;
    size_t n = decodeRune(s, i, cp);
    // One escape per invalid byte, so the quoted text shows exactly the bytes received.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        // A character that cannot be printed is written as an escape of its code
        // point, \x, \u or \U by its size, so a quoted text never carries a raw
        // control or invisible character.
        if (printableRune(cp)) {
          out.append(s.substr(i, n));
        } else if (cp < 0x80) {
          out += fmt::format("\\x{:02x}", cp);
        } else if (cp < 0x10000) {
          out += fmt::format("\\u{:04x}", cp);
        } else {
          out += fmt::format("\\U{:08x}", cp);
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  // Zero has no unit to pick: it is written 0s, not 0ns.
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // The magnitude of the most negative value does not fit in int64: it is
  // taken one step short and the step added back unsigned.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  auto fraction = [](uint64_t v, int digits) {
    // v has `digits` decimal places; trailing zeros and a bare point are dropped.
    std::string whole = std::to_string(v);
    while (static_cast<int>(whole.size()) <= digits) whole.insert(whole.begin(), '0');
    std::string intPart = whole.substr(0, whole.size() - static_cast<size_t>(digits));
    std::string frac = whole.substr(whole.size() - static_cast<size_t>(digits));
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return frac.empty() ? intPart : intPart + "." + frac;
  };
  // Below a second the largest unit that fits is used, with a fraction; from a
  // second up the parts are h, m and s, and only the seconds carry a fraction.
  // The micro sign is U+00B5, written as its two UTF-8 bytes.
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = fraction(u, 3) + "\xC2\xB5s";
  } else if (u < 1000000000) {
    out = fraction(u, 6) + "ms";
  } else {
    uint64_t totalSec = u / 1000000000;
    uint64_t subNs = u % 1000000000;
    uint64_t h = totalSec / 3600, m = (totalSec / 60) % 60, sec = totalSec % 60;
    std::string secs = fraction(sec * 1000000000 + subNs, 9) + "s";
    if (h > 0) {
      out = std::to_string(h) + "h" + std::to_string(m) + "m" + secs;
    } else if (m > 0) {
      out = std::to_string(m) + "m" + secs;
    } else {
      out = secs;
    }
  }
  return neg ? "-" + out : out;
}

std::string ShortestFixed(double v) {
  char buf[64];
  // to_chars in scientific form gives the shortest digits that read back; the
  // exponent then says where the point goes among them.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  int exp = std::stoi(std::string(sci.substr(e + 1)));
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  if (exp >= 0) {
    size_t intLen = static_cast<size_t>(exp) + 1;
    // Fewer digits than the integer part needs: zeros fill it (1e+20 has one digit).
    if (digits.size() <= intLen) {
      out += digits;
      out.append(intLen - digits.size(), '0');
    } else {
      out += digits.substr(0, intLen);
      out += '.';
      out += digits.substr(intLen);
    }
  } else {
    // A negative exponent: the digits come after the point and -exp - 1 zeros.
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

std::string FormatDouble(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  // to_chars already writes the exponent as %v does: a sign and at least two
  // digits (1e+06, 1e-05).
  if (v != 0 && (exp < -4 || exp >= 6)) return sci;
  return ShortestFixed(v);
}

std::string_view CutUtf8(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  size_t end = maxBytes;
  // Step back over continuation bytes to the start of the sequence that
  // crosses the limit; keep it only when it ends within the limit.
  size_t start = end;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
  // More than three continuation bytes in a row belong to no sequence: there is
  // no boundary to step back to, so the cut is at the limit.
  if ((static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) return s.substr(0, end);  // stray bytes
  return s.substr(0, start);
}

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp = 0;
    size_t n = decodeRune(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  auto isSpaceAt = [&](size_t i, bool fromEnd, size_t& len) {
    // Unicode white space outside ASCII, as UTF-8 bytes, so the text need not be
    // decoded: U+0085, U+00A0, U+1680, U+2028, U+2029, U+202F, U+205F, U+3000.
    static const std::string_view kUnicodeSpaces[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\xA8",
                                                      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    char c = fromEnd ? s[i - 1] : s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
      len = 1;
      return true;
    }
    for (std::string_view u : kUnicodeSpaces) {
      if (fromEnd ? (i >= u.size() && s.substr(i - u.size(), u.size()) == u) : s.substr(i, u.size()) == u) {
        len = u.size();
        return true;
      }
    }
    // U+2000..U+200A
    // These eleven share their first two bytes, E2 80; the third runs from 80 to 8A.
    // From the end the sequence is found by its last byte.
    // The third byte must be a continuation byte (80..8A), or an ASCII byte
    // after a cut sequence would be taken for part of it.
    const auto spaceTail = [](char t) {
      const auto u = static_cast<unsigned char>(t);
      return u >= 0x80 && u <= 0x8A;
    };
    if (fromEnd ? (i >= 3 && s.substr(i - 3, 2) == "\xE2\x80" && spaceTail(s[i - 1]))
                : (s.substr(i, 2) == "\xE2\x80" && i + 2 < s.size() && spaceTail(s[i + 2]))) {
      len = 3;
      return true;
    }
    return false;
  };
  size_t b = 0, e = s.size(), len = 0;
  while (b < e && isSpaceAt(b, false, len)) b += len;
  while (e > b && isSpaceAt(e, true, len)) e -= len;
  return s.substr(b, e - b);
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

size_t StringRunEnd(std::string_view s, size_t pos, bool stopAtHigh, bool stopAtHtml) {
  const auto ends = [stopAtHigh, stopAtHtml](unsigned char c) {
    return c < 0x20 || c == '"' || c == '\\' || (stopAtHigh && c >= 0x80) ||
           (stopAtHtml && (c == '<' || c == '>' || c == '&'));
  };
#if defined(__SSE2__)
  // Sixteen bytes at a time: a byte ends the run when it equals a quote or a
  // backslash or is at most 0x1f (unsigned); with stopAtHigh also when its
  // top bit is set, with stopAtHtml when it is one of the three.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1f);
  while (pos + 16 <= s.size()) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + pos));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, backslash)),
                               _mm_cmpeq_epi8(_mm_min_epu8(b, control), b));
    if (stopAtHtml) {
      hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('<')),
                                           _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('>')),
                                                        _mm_cmpeq_epi8(b, _mm_set1_epi8('&')))));
    }
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (stopAtHigh) mask |= static_cast<unsigned>(_mm_movemask_epi8(b));
    if (mask != 0) return pos + static_cast<size_t>(__builtin_ctz(mask));
    pos += 16;
  }
#endif
  while (pos < s.size() && !ends(static_cast<unsigned char>(s[pos]))) ++pos;
  return pos;
}

}  // namespace core
