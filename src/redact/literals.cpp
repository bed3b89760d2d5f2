#include "redact/literals.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>

#include "redact/redact.h"
#include "redact/unicode.h"

namespace redact {

namespace {

// Escapes are undone at most this many times: a secret inside a JSON text
// inside a JSON reply inside a log line's JSON.
constexpr int kMaxLevels = 3;

// Where a byte of an unescaped text came from in the original text.
struct origin {
  size_t begin, end;
};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The \uXXXX at in[i], or -1.
int32_t hexUnit(std::string_view in, size_t i) {
  if (i + 6 > in.size() || in[i] != '\\' || in[i + 1] != 'u') return -1;
  int32_t v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int d = hexDigit(in[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The escape at in[i]: its length (0 for none) and what it stands for.
size_t escapeAt(std::string_view in, size_t i, std::string& decoded) {
  decoded.clear();
  if (in[i] != '\\' || i + 1 >= in.size()) return 0;
  switch (in[i + 1]) {
    case '"':
    case '\\':
    case '/':
      decoded = in[i + 1];
      return 2;
    case 'b':
      decoded = '\b';
      return 2;
    case 'f':
      decoded = '\f';
      return 2;
    case 'n':
      decoded = '\n';
      return 2;
    case 'r':
      decoded = '\r';
      return 2;
    case 't':
      decoded = '\t';
      return 2;
    default:
      break;
  }
  int32_t unit = hexUnit(in, i);
  if (unit < 0) return 0;
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    int32_t low = hexUnit(in, i + 6);
    // A lone half of a pair stands for no character; it is left as it is.
    if (low < 0xDC00 || low > 0xDFFF) return 0;
    appendRune(decoded, 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) + (low - 0xDC00));
    return 12;
  }
  if (unit >= 0xDC00 && unit <= 0xDFFF) return 0;
  appendRune(decoded, static_cast<uint32_t>(unit));
  return 6;
}

// One level of escapes undone. With origins, each output byte gets the span
// of the original text it came from (in's own bytes map through inOrigins,
// or to themselves when that is empty). False when in held no escape.
bool unescape(std::string_view in, const std::vector<origin>& inOrigins, std::string& out,
              std::vector<origin>* origins) {
  out.clear();
  out.reserve(in.size());
  if (origins != nullptr) {
    origins->clear();
    origins->reserve(in.size());
  }
  auto from = [&inOrigins](size_t b, size_t e) {
    return inOrigins.empty() ? origin{b, e} : origin{inOrigins[b].begin, inOrigins[e - 1].end};
  };
  bool any = false;
  std::string decoded;
  for (size_t i = 0; i < in.size();) {
    size_t n = escapeAt(in, i, decoded);
    if (n == 0) {
      out += in[i];
      if (origins != nullptr) origins->push_back(from(i, i + 1));
      ++i;
      continue;
    }
    any = true;
    out += decoded;
    if (origins != nullptr) origins->insert(origins->end(), decoded.size(), from(i, i + n));
    i += n;
  }
  return any;
}

}  // namespace

Literals::Literals(const std::vector<std::string>& secrets) {
  RE2::Options options;
  // Literal: a secret is text to find, never a pattern, whatever it holds;
  // case-insensitive: the middleware may echo it with its case changed.
  options.set_literal(true);
  options.set_case_sensitive(false);
  options.set_log_errors(false);
  for (const std::string& s : secrets) {
    if (s.empty()) continue;
    auto pattern = std::make_unique<RE2>(s, options);
    // Refused only for a text that is not UTF-8, which a JSON string is not.
    if (pattern->ok()) patterns_.push_back(std::move(pattern));
  }
}

Literals::~Literals() = default;
Literals::Literals(Literals&&) noexcept = default;
Literals& Literals::operator=(Literals&&) noexcept = default;

bool Literals::Holds(std::string_view s) const {
  auto matches = [this](std::string_view text) {
    return std::any_of(patterns_.begin(), patterns_.end(),
                       [&](const auto& p) { return p->Match(text, 0, text.size(), RE2::UNANCHORED, nullptr, 0); });
  };
  if (patterns_.empty()) return false;
  if (matches(s)) return true;
  if (s.find('\\') == std::string_view::npos) return false;
  std::string level(s), next;
  const std::vector<origin> none;
  for (int depth = 1; depth <= kMaxLevels && level.find('\\') != std::string::npos; ++depth) {
    if (!unescape(level, none, next, nullptr)) break;
    level.swap(next);
    if (matches(level)) return true;
  }
  return false;
}

bool Literals::RemoveInJsonStrings(std::string& json) const {
  // One look at the whole text first: a reply that shows no secret, the
  // common case, is not taken apart.
  if (!Holds(json)) return false;
  std::string out;
  size_t copied = 0;  // json[0, copied) is already in out
  bool changed = false;
  std::string piece;
  for (size_t i = 0; i < json.size(); ++i) {
    if (json[i] != '"') continue;
    // The raw text of the string, escapes included, ends at the first quote
    // that no backslash escapes.
    const size_t begin = i + 1;
    size_t end = begin;
    while (end < json.size() && json[end] != '"') end += json[end] == '\\' ? 2 : 1;
    if (end >= json.size()) break;
    i = end;
    // A key is followed by a colon: keys name fields, they are not values.
    size_t after = end + 1;
    while (after < json.size() &&
           (json[after] == ' ' || json[after] == '\t' || json[after] == '\n' || json[after] == '\r')) {
      ++after;
    }
    if (after < json.size() && json[after] == ':') continue;
    piece.assign(json, begin, end - begin);
    if (!RemoveIn(piece)) continue;
    out.append(json, copied, begin - copied);
    out.append(piece);
    copied = end;
    changed = true;
  }
  if (!changed) return false;
  out.append(json, copied, std::string::npos);
  json = std::move(out);
  return true;
}

std::string Literals::Remove(std::string_view s) const {
  std::string out(s);
  RemoveIn(out);
  return out;
}

bool Literals::RemoveIn(std::string& s) const {
  if (patterns_.empty()) return false;
  auto matches = [this](std::string_view text, std::vector<origin>* found) {
    bool any = false;
    for (const auto& p : patterns_) {
      re2::StringPiece m;
      for (size_t pos = 0; pos < text.size() && p->Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1);) {
        any = true;
        const size_t b = static_cast<size_t>(m.data() - text.data());
        if (found == nullptr) return true;
        found->push_back(origin{b, b + m.size()});
        pos = b + std::max<size_t>(m.size(), 1);
      }
    }
    return any;
  };

  // Spans of s to replace, from every level at which a secret shows.
  std::vector<origin> hits;
  const std::string_view level0 = s;
  matches(level0, &hits);
  // Each level is first undone without origins; only a level that shows a
  // secret is undone again with them, as a match is rare and large texts
  // are common.
  std::string level, next;
  if (level0.find('\\') != std::string_view::npos) level = s;
  const std::vector<origin> none;
  for (int depth = 1; depth <= kMaxLevels && level.find('\\') != std::string::npos; ++depth) {
    if (!unescape(level, none, next, nullptr)) break;
    level.swap(next);
    if (!matches(level, nullptr)) continue;
    std::vector<origin> origins, deeper;
    std::string text(level0), unescaped;
    for (int d = 0; d < depth; ++d) {
      unescape(text, origins, unescaped, &deeper);
      text.swap(unescaped);
      origins.swap(deeper);
    }
    std::vector<origin> found;
    matches(text, &found);
    for (const origin& f : found) hits.push_back(origin{origins[f.begin].begin, origins[f.end - 1].end});
  }
  if (hits.empty()) return false;

  std::sort(hits.begin(), hits.end(), [](const origin& a, const origin& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (const origin& h : hits) {
    if (h.end <= pos) continue;
    // A span that overlaps the one just replaced widens it: one placeholder
    // covers both.
    if (h.begin >= pos) {
      out.append(level0.substr(pos, h.begin - pos));
      out.append(kRedacted);
    }
    pos = h.end;
  }
  out.append(level0.substr(pos));
  s = std::move(out);
  return true;
}

}  // namespace redact
