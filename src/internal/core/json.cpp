#include "internal/core/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "internal/core/text.h"

namespace core {

namespace {

// Raw numbers ride in the binary type, which nothing else here produces; the
// subtype tells them from any binary value built elsewhere.
constexpr std::uint8_t kRawNumberSubtype = 0x4E;  // 'N'

// ordered_json's object is a vector of pairs underneath. Appending to that
// base skips the key search of every insert, for objects whose keys are
// already known to be sorted and unique.
using ObjectBase = std::vector<std::pair<const std::string, Json>>;

// The byte an error names, as a quoted character; bytes outside printable
// ASCII are written as \x escapes so an error text never carries them raw.
std::string describeChar(char c) {
  if (c == '\'') return "'\\''";
  if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
    return fmt::format("'\\x{:02x}'", static_cast<unsigned char>(c));
  }
  return std::string("'") + c + "'";
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t utf8SeqLen(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n = s.size() - i;
  if (c >= 0xC2 && c <= 0xDF) return (n >= 2 && (b(i + 1) & 0xC0) == 0x80) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || (b(i + 1) & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
    // E0 before A0 is an overlong form.
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;
    if (c == 0xED && b(i + 1) > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || (b(i + 1) & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80 || (b(i + 3) & 0xC0) != 0x80) return 0;
    // F0 before 90 is overlong; F4 after 8F lies beyond U+10FFFF.
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    if (c == 0xF4 && b(i + 1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

// A JSON number's value; nullopt when it overflows a double. Underflow reads
// as zero or the nearest subnormal.
std::optional<double> readDouble(std::string_view text) {
  double d = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), d);
  if (res.ec == std::errc()) return d;
  // from_chars gives up on underflow as well as overflow; strtod tells the two
  // apart and rounds an underflow to zero or a subnormal.
  if (res.ec != std::errc::result_out_of_range) return std::nullopt;
  d = std::strtod(std::string(text).c_str(), nullptr);
  if (std::isinf(d)) return std::nullopt;
  return d;
}

// A recursive-descent reader of one JSON document.
class Reader {
 public:
  Reader(std::string_view text, const ParseOptions& options) : s_(text), opt_(options) {}
  // Only the members named in keep are built in each object directly in a
  // top-level list; the others are read for their syntax and dropped, so a
  // large reply never has its unwanted members in memory at once.
  Reader(std::string_view text, const ParseOptions& options, std::span<const std::string_view> keep)
      : s_(text), opt_(options), keep_(keep), keeping_(true) {}

  // document() of a top-level list, handing each element over as it is read
  // instead of building the list; any other document is returned whole.
  Json elements(const std::function<void(Json&&, std::string_view)>& each) {
    skipSpace();
    if (pos_ >= s_.size() || s_[pos_] != '[') return document();
    if (opt_.maxDepth == 0) fail("exceeded max depth");
    ++pos_;  // [
    skipSpace();
    if (peek() == ']') {
      ++pos_;
    } else {
      for (;;) {
        skipSpace();
        const size_t start = pos_;
        Json v = value(1);
        each(std::move(v), s_.substr(start, pos_ - start));
        if (closedBy(']')) break;
      }
    }
    endOfDocument();
    return Json::array();
  }

  Json document() {
    skipSpace();
    if (pos_ >= s_.size()) fail("unexpected end of JSON input");
    keeping_ = keeping_ && s_[pos_] == '[';
    Json v = value(0);
    endOfDocument();
    return v;
  }

 private:
  [[noreturn]] void fail(const std::string& msg) { throw JsonParseError(fmt::format("{} (at offset {})", msg, pos_)); }

  // Exactly one document: a second value or any trailing text is an error.
  void endOfDocument() {
    skipSpace();
    if (pos_ < s_.size()) {
      fail(fmt::format("invalid character {} after top-level value", describeChar(s_[pos_])));
    }
  }

  // After a member or an element: true at the container's close, false after
  // a comma. Any other byte fails, and the offset names that byte, not the
  // one after it.
  bool closedBy(char close) {
    skipSpace();
    const char c = peek();
    ++pos_;
    if (c == close) return true;
    if (c != ',') {
      --pos_;
      fail(fmt::format("invalid character {} {}", describeChar(c),
                       close == '}' ? "after object key:value pair" : "after array element"));
    }
    return false;
  }

  void skipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  char peek() {
    if (pos_ >= s_.size()) fail("unexpected end of JSON input");
    return s_[pos_];
  }

  void literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) {
      // The offset in the error names the first byte that differs from the word.
      size_t i = 0;
      while (pos_ + i < s_.size() && i < word.size() && s_[pos_ + i] == word[i]) ++i;
      pos_ += i;
      if (pos_ >= s_.size()) fail("unexpected end of JSON input");
      fail(fmt::format("invalid character {} in literal {} (expecting {})", describeChar(s_[pos_]), word,
                       describeChar(word[i])));
    }
    pos_ += word.size();
  }

  Json value(size_t depth) {
    // Nesting is recursion here: the limit keeps a hostile document from
    // exhausting the thread's stack.
    if (depth >= opt_.maxDepth) fail("exceeded max depth");
    char c = peek();
    switch (c) {
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      case '"':
        return Json(string());
      case 't':
        literal("true");
        return Json(true);
      case 'f':
        literal("false");
        return Json(false);
      case 'n':
        literal("null");
        return Json(nullptr);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        fail(fmt::format("invalid character {} looking for beginning of value", describeChar(c)));
    }
  }

  Json object(size_t depth) {
    ++pos_;  // {
    std::vector<std::pair<std::string, Json>> members;
    skipSpace();
    if (peek() == '}') {
      ++pos_;
      return Json::object();
    }
    for (;;) {
      skipSpace();
      if (peek() != '"') {
        fail(fmt::format("invalid character {} looking for beginning of object key string", describeChar(s_[pos_])));
      }
      std::string key = string();
      skipSpace();
      if (peek() != ':') fail(fmt::format("invalid character {} after object key", describeChar(s_[pos_])));
      ++pos_;
      skipSpace();
      if (keeping_ && depth == 1 && std::find(keep_.begin(), keep_.end(), key) == keep_.end()) {
        skip(depth + 1);
      } else {
        members.emplace_back(std::move(key), value(depth + 1));
      }
      if (closedBy('}')) break;
    }
    // Sorted keys; a repeated key keeps its last value. Replies often come
    // sorted already, which the check finds in one pass.
    const auto keyLess = [](const auto& a, const auto& b) { return a.first < b.first; };
    if (std::adjacent_find(members.begin(), members.end(),
                           [](const auto& a, const auto& b) { return !(a.first < b.first); }) != members.end()) {
      std::stable_sort(members.begin(), members.end(), keyLess);
    }
    Json obj = Json::object();
    auto& base = static_cast<ObjectBase&>(obj.get_ref<Json::object_t&>());
    base.reserve(members.size());
    for (size_t i = 0; i < members.size(); ++i) {
      // Of equal keys the stable sort kept the text's order: the last one is kept.
      if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
      base.emplace_back(std::move(members[i].first), std::move(members[i].second));
    }
    return obj;
  }

  Json array(size_t depth) {
    ++pos_;  // [
    Json arr = Json::array();
    skipSpace();
    if (peek() == ']') {
      ++pos_;
      return arr;
    }
    for (;;) {
      skipSpace();
      arr.push_back(value(depth + 1));
      if (closedBy(']')) break;
    }
    return arr;
  }

  // value(depth) without the value: the same syntax checks and errors, at
  // the same offsets, and nothing kept but short-lived scalars.
  void skip(size_t depth) {
    if (depth >= opt_.maxDepth) fail("exceeded max depth");
    switch (peek()) {
      case '{':
        skipContainer(depth, '}');
        return;
      case '[':
        skipContainer(depth, ']');
        return;
      case '"':
        skipString();
        return;
      default:
        value(depth);  // a number or literal: built and dropped at once
    }
  }

  // string() without the text: the same checks and errors. Bytes that are
  // not valid UTF-8 are no error (string() replaces them), so only escapes
  // and control characters are looked at.
  void skipString() {
    ++pos_;  // opening quote
    for (;;) {
      pos_ = StringRunEnd(s_, pos_, /*stopAtHigh=*/false);
      if (pos_ >= s_.size()) fail("unexpected end of JSON input");
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return;
      }
      if (c != '\\') fail(fmt::format("invalid character {} in string literal", describeChar(c)));
      ++pos_;
      const char e = peek();
      ++pos_;
      if (e == 'u') {
        // A high surrogate's partner is read as string() reads it; a bad one
        // fails the same way.
        const uint32_t cp = hex4();
        if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(pos_, 2) == "\\u") {
          const size_t save = pos_;
          pos_ += 2;
          const uint32_t lo = hex4();
          if (!(lo >= 0xDC00 && lo < 0xE000)) pos_ = save;
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        --pos_;
        fail(fmt::format("invalid character {} in string escape code", describeChar(e)));
      }
    }
  }

  // The members of an object (close '}') or the elements of an list (close
  // ']'), checked as object() and array() check them.
  void skipContainer(size_t depth, char close) {
    const bool isObject = close == '}';
    ++pos_;
    skipSpace();
    if (peek() == close) {
      ++pos_;
      return;
    }
    for (;;) {
      skipSpace();
      if (isObject) {
        if (peek() != '"') {
          fail(fmt::format("invalid character {} looking for beginning of object key string", describeChar(s_[pos_])));
        }
        skipString();
        skipSpace();
        if (peek() != ':') fail(fmt::format("invalid character {} after object key", describeChar(s_[pos_])));
        ++pos_;
        skipSpace();
      }
      skip(depth + 1);
      if (closedBy(close)) return;
    }
  }

  uint32_t hex4() {
    if (pos_ + 4 > s_.size()) {
      // An escape cut short reports the end of the input, as any other cut does.
      pos_ = s_.size();
      fail("unexpected end of JSON input");
    }
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        --pos_;
        fail(fmt::format("invalid character {} in \\u hexadecimal character escape", describeChar(c)));
      }
    }
    return v;
  }

  std::string string() {
    ++pos_;  // opening quote
    std::string out;
    for (;;) {
      // Most of a string is plain ASCII: take it as one run.
      const size_t run = StringRunEnd(s_, pos_, /*stopAtHigh=*/true);
      out.append(s_.data() + pos_, run - pos_);
      pos_ = run;
      if (pos_ >= s_.size()) fail("unexpected end of JSON input");
      char c = s_[pos_];
      unsigned char uc = static_cast<unsigned char>(c);
      if (c == '"') {
        ++pos_;
        return out;
      }
      // Raw control characters are not allowed inside a JSON string.
      if (uc < 0x20) fail(fmt::format("invalid character {} in string literal", describeChar(c)));
      if (c == '\\') {
        ++pos_;
        char e = peek();
        ++pos_;
        switch (e) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            uint32_t cp = hex4();
            // A high surrogate pairs with a low one escaped right after it. A lone or
            // mismatched surrogate becomes U+FFFD, and an escape after it that is not a
            // low surrogate is read again as a character of its own.
            if (cp >= 0xD800 && cp < 0xDC00) {
              if (s_.substr(pos_, 2) == "\\u") {
                size_t save = pos_;
                pos_ += 2;
                uint32_t lo = hex4();
                if (lo >= 0xDC00 && lo < 0xE000) {
                  cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                } else {
                  pos_ = save;
                  cp = 0xFFFD;
                }
              } else {
                cp = 0xFFFD;
              }
            } else if (cp >= 0xDC00 && cp < 0xE000) {
              cp = 0xFFFD;
            }
            appendUtf8(out, cp);
            break;
          }
          default:
            --pos_;
            fail(fmt::format("invalid character {} in string escape code", describeChar(e)));
        }
        continue;
      }
      if (uc < 0x80) {
        out += c;
        ++pos_;
        continue;
      }
      // Invalid UTF-8 costs one U+FFFD per byte, not the document: the rest of
      // the string is kept.
      size_t n = utf8SeqLen(s_, pos_);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++pos_;
      } else {
        out.append(s_.substr(pos_, n));
        pos_ += n;
      }
    }
  }

  // The grammar is checked byte by byte so an error can name the offending
  // byte; only a complete number is converted.
  Json number() {
    size_t start = pos_;
    auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    auto needDigit = [&](const char* where) {
      if (pos_ >= s_.size()) fail("unexpected end of JSON input");
      if (!digit()) fail(fmt::format("invalid character {} {}", describeChar(s_[pos_]), where));
    };
    if (s_[pos_] == '-') ++pos_;
    needDigit("in numeric literal");
    // A leading zero stands alone: in 012 the 1 is left over and fails as the
    // next token.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      needDigit("after decimal point in numeric literal");
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      needDigit("in exponent of numeric literal");
      while (digit()) ++pos_;
    }
    std::string_view text = s_.substr(start, pos_ - start);
    // A raw number keeps its text exactly, so no conversion and no range check.
    if (opt_.keepNumberText) return RawNumber(text);
    std::optional<double> d = readDouble(text);
    if (!d) {
      // The grammar held, so only overflow gets here; the error names where the number starts.
      pos_ = start;
      fail(fmt::format("cannot read number {} as a double", text));
    }
    return Json(*d);
  }

  std::string_view s_;
  const ParseOptions& opt_;
  std::span<const std::string_view> keep_;
  bool keeping_ = false;  // keep_ applies once the document shows it is a list
  size_t pos_ = 0;
};

void appendString(std::string& out, std::string_view s, bool escapeHtml) {
  static const char* kHex = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // A run of characters written as they are, appended at once.
    const size_t run = StringRunEnd(s, i, /*stopAtHigh=*/true, escapeHtml);
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        default:
          if (c < 0x20 || (escapeHtml && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = utf8SeqLen(s, i);
    // An invalid byte is written as U+FFFD, so the output is always valid UTF-8
    // and Encode never fails on a string.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are escaped, as common JSON writers do: they end lines in JavaScript.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void appendDouble(std::string& out, double d) {
  // JSON has no form for NaN or the infinities.
  if (std::isnan(d) || std::isinf(d)) {
    throw Error(fmt::format("json: unsupported value: {}", FormatDouble(d)));
  }
  double a = std::abs(d);
  // Plain decimal between 1e-6 and 1e21, exponent form outside, with the
  // shortest digits that read back either way.
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    out += ShortestFixed(d);
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view t(buf, static_cast<size_t>(res.ptr - buf));
  {
    // 1e-07 -> 1e-7, as the wire format has it.
    size_t n = t.size();
    if (n >= 4 && t[n - 4] == 'e' && t[n - 3] == '-' && t[n - 2] == '0') {
      out.append(t.substr(0, n - 2));
      out += t[n - 1];
      return;
    }
  }
  out.append(t);
}

class Writer {
 public:
  explicit Writer(const EncodeOptions& o) : o_(o) {}

  void write(const Json& v, size_t depth) {
    switch (v.type()) {
      case Json::value_t::null:
        out += "null";
        break;
      case Json::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        break;
      case Json::value_t::number_integer:
        out += std::to_string(v.get<int64_t>());
        break;
      case Json::value_t::number_unsigned:
        out += std::to_string(v.get<uint64_t>());
        break;
      case Json::value_t::number_float:
        appendDouble(out, v.get<double>());
        break;
      case Json::value_t::string:
        appendString(out, v.get_ref<const std::string&>(), o_.escapeHtml);
        break;
      case Json::value_t::binary:
        // The binary type carries only raw numbers; anything else in it cannot be written.
        if (!IsRawNumber(v)) throw Error("json: unsupported value: binary data");
        out += RawNumberText(v);
        break;
      case Json::value_t::array:
        writeArray(v, depth);
        break;
      case Json::value_t::object:
        writeObject(v, depth);
        break;
      case Json::value_t::discarded:
        throw Error("json: unsupported value: discarded");
    }
  }

  std::string out;

 private:
  bool full() const { return o_.limit != 0 && out.size() > o_.limit; }

  // The prefix goes before every line but the first; the caller places the
  // first line itself.
  void newline(size_t depth) {
    out += '\n';
    out += o_.prefix;
    for (size_t i = 0; i < depth; ++i) out += o_.indentUnit;
  }

  void writeArray(const Json& v, size_t depth) {
    // An empty list or object stays on one line, also when indented.
    if (v.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (full()) return;
      if (!first) out += ',';
      first = false;
      if (o_.indent) newline(depth + 1);
      write(e, depth + 1);
    }
    if (o_.indent) newline(depth);
    out += ']';
  }

  void writeObject(const Json& v, size_t depth) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    const auto& members = v.get_ref<const Json::object_t&>();
    // The order is kept as pointers, so sorting copies no member. Parsed objects
    // are sorted already, which the check finds without sorting.
    std::vector<const std::pair<const std::string, Json>*> order;
    order.reserve(members.size());
    for (const auto& m : members) order.push_back(&m);
    if (o_.sortKeys) {
      const auto keyLess = [](auto* a, auto* b) { return a->first < b->first; };
      if (!std::is_sorted(order.begin(), order.end(), keyLess)) std::stable_sort(order.begin(), order.end(), keyLess);
    }
    out += '{';
    bool first = true;
    for (const auto* m : order) {
      if (full()) return;
      if (!first) out += ',';
      first = false;
      if (o_.indent) newline(depth + 1);
      appendString(out, m->first, o_.escapeHtml);
      out += o_.indent ? ": " : ":";
      write(m->second, depth + 1);
    }
    if (o_.indent) newline(depth);
    out += '}';
  }

  const EncodeOptions& o_;
};

}  // namespace

Json Parse(std::string_view text, const ParseOptions& options) { return Reader(text, options).document(); }

Json ParseKeeping(std::string_view text, std::span<const std::string_view> keep, const ParseOptions& options) {
  return Reader(text, options, keep).document();
}

Json ParseElements(std::string_view text, std::span<const std::string_view> keep,
                   const std::function<void(Json&&, std::string_view)>& each, const ParseOptions& options) {
  return Reader(text, options, keep).elements(each);
}

std::optional<Json> TryParse(std::string_view text, const ParseOptions& options) {
  // Only a parse error means "not JSON"; any other exception is a fault and
  // goes on up.
  try {
    return Parse(text, options);
  } catch (const JsonParseError&) {
    return std::nullopt;
  }
}

std::string Encode(const Json& v, const EncodeOptions& options) {
  Writer w(options);
  w.write(v, 0);
  return std::move(w.out);
}

bool Encodable(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_float:
      return std::isfinite(v.get<double>());
    case Json::value_t::binary:
      return IsRawNumber(v);
    case Json::value_t::discarded:
      return false;
    case Json::value_t::array:
    case Json::value_t::object:
      for (const auto& e : v) {
        if (!Encodable(e)) return false;
      }
      return true;
    default:
      return true;
  }
}

std::string EncodeIndented(const Json& v) {
  EncodeOptions o;
  o.indent = true;
  return Encode(v, o);
}

Json RawNumber(std::string_view text) {
  return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kRawNumberSubtype);
}

bool IsRawNumber(const Json& v) {
  return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kRawNumberSubtype;
}

std::string RawNumberText(const Json& v) {
  if (!IsRawNumber(v)) return {};
  const auto& b = v.get_binary();
  return std::string(b.begin(), b.end());
}

bool IsNumber(const Json& v) { return v.is_number() || IsRawNumber(v); }

std::optional<double> NumberValue(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (IsRawNumber(v)) {
    // A raw number too large for a double has no value here.
    return readDouble(RawNumberText(v));
  }
  return std::nullopt;
}

}  // namespace core
