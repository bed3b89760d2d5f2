// The free-text pipeline: Text runs thirteen passes in a fixed order, each
// over the output of the one before, and writes "[REDACTED]" in place of each
// hidden value. This file holds the order and the passes over private-key
// blocks, URL passwords, authorization headers, bearer tokens, quoted pairs
// and bare pairs; command lines, YAML and flow pairs live in their own files.
#include <algorithm>
#include <string_view>

#include "internal/core/text.h"
#include "redact/internal.h"
#include "redact/unicode.h"

namespace redact {

namespace {

std::string_view sv(const re2::StringPiece& p) { return std::string_view(p.data(), p.size()); }

// A key block from its BEGIN line to its own END line, taken lazily so the
// text between two blocks stays. A block cut off before its END line is
// hidden to the end of the text: a truncated key is still a key.
const RE2& privateKeyPattern() {
  static const RE2 re(
      R"(-----BEGIN [A-Z0-9 ]*PRIVATE KEY[A-Z ]*-----(?s:.*?)(?:-----END [A-Z0-9 ]*PRIVATE KEY[A-Z ]*-----|\z))",
      patternOptions());
  return re;
}

// scheme://user:password@ with the slashes optionally escaped (\/), as they
// are in JSON text. The user part stops at ':' so that group 2 is the password.
const RE2& urlPasswordPattern() {
  static const RE2 re(R"(([A-Za-z][A-Za-z0-9+.-]*:\\?/\\?/[^\s:/@'"\\]*:)([^\s/?#'"]+)@)", patternOptions());
  return re;
}

// The whole text as one name=value line. A value opening with a quote is left
// to the quoted-pair passes, which keep the quotes.
const RE2& assignmentPattern() {
  static const RE2 re(R"(^([ \t]*[A-Za-z_][A-Za-z0-9_.-]{0,127}[ \t]*=)([^"'\r\n][^\r\n]*)$)", patternOptions());
  return re;
}

// The credential after the scheme word ends at a quote, comma or semicolon,
// so the header's surroundings stay.
const RE2& authorizationPattern() {
  static const RE2 re(
      R"((?i)((?:proxy-)?authorization["']?\s*[:=]\s*["']?)(bearer|basic|digest|token|negotiate)\s+([^\s'",;]+))",
      patternOptions());
  return re;
}

// At least eight token characters: "bearer" before a short word is prose,
// not a token.
const RE2& bearerPattern() {
  static const RE2 re(R"((?i)\b(bearer\s+)([A-Za-z0-9._~+/-]{8,}=*))", patternOptions());
  return re;
}

// A quoted key of up to 64 bytes and a quoted value with its escapes; the two
// alternatives tell a double-quoted value (group 2) from a single-quoted one
// (group 3).
const RE2& quotedPairPattern() {
  static const RE2 re(R"re((["'][^"'\\\n]{1,64}["']\s*[:=]\s*)(?:"((?:[^"\\]|\\.)*)"|'((?:[^'\\]|\\.)*)'))re",
                      patternOptions());
  return re;
}

// JSON quoted inside a JSON string: every quote is written \".
const RE2& escapedQuotedPairPattern() {
  static const RE2 re(R"((\\"([^"\\\n]{1,64})\\"\s*:\s*)\\"((?:[^"\\]|\\[^"])*)\\")", patternOptions());
  return re;
}

// A quoted key and the opening quote of its value, each quote possibly
// escaped; whether the value ever closes is decided by hand.
const RE2& unclosedQuotedPattern() {
  static const RE2 re(R"((\\?["'][^"'\\\n]{1,64}\\?["'])\s*[:=]\s*(\\?["']))", patternOptions());
  return re;
}

// Only the key and its separator: how far the value runs depends on its
// quotes and its line, which the scanner decides.
const RE2& barePairPattern() {
  static const RE2 re(R"(\b([A-Za-z_][A-Za-z0-9_.-]{0,63})([ \t]*[=:][ \t]*))", patternOptions());
  return re;
}

// Where the next key= or key: begins; a quoted value cannot close past it.
const RE2& nextPairPattern() {
  static const RE2 re(R"([\s,;(]+[A-Za-z_][A-Za-z0-9_.-]{0,63}[ \t]*[=:])", patternOptions());
  return re;
}

// Byte checks that let a pass skip its pattern when it cannot match.
bool hasQuote(std::string_view t) { return t.find_first_of("\"'") != std::string_view::npos; }
bool hasPairSeparator(std::string_view t) { return t.find_first_of(":=") != std::string_view::npos; }

bool redactPrivateKeys(std::string& text) {
  if (text.find("-----BEGIN ") == std::string::npos) return false;
  return replaceEach(text, privateKeyPattern(), [](const auto&, std::string& out) {
    out += kRedacted;
    return true;
  });
}

bool redactURLPasswords(std::string& text) {
  if (text.find('@') == std::string::npos || text.find('/') == std::string::npos) return false;
  return replaceEach(text, urlPasswordPattern(), [](const std::vector<re2::StringPiece>& g, std::string& out) {
    // A password already hidden, by an earlier pass or call, is not wrapped again.
    if (!isRedactable(sv(g[2]))) return false;
    out.append(sv(g[1])).append(kRedacted).append("@");
    return true;
  });
}

// A whole text of the form name=value with a secret name: the caller returns
// the result at once.
bool redactAssignment(std::string& text) {
  if (text.find('=') == std::string::npos) return false;
  re2::StringPiece g[3];
  if (!assignmentPattern().Match(text, 0, text.size(), RE2::UNANCHORED, g, 3)) return false;
  std::string_view name = core::TrimSpace(sv(g[1]));
  // Group 1 ends with the '='; blanks may stand on either side of it.
  if (name.ends_with('=')) name.remove_suffix(1);
  name = core::TrimSpace(name);
  keyClass k = classifyKey(name);
  std::string_view value = sv(g[2]);
  // A property of a secret (password_length=12) keeps its value.
  if (!k.sensitive || !isRedactable(value) || scalarAt(value, 0, k.kind)) return false;
  std::string out(sv(g[1]));
  out += kRedacted;
  text = std::move(out);
  return true;
}

bool redactAuthorization(std::string& text) {
  if (!containsFold(text, "authorization")) return false;
  return replaceEach(text, authorizationPattern(), [](const std::vector<re2::StringPiece>& g, std::string& out) {
    if (!isRedactable(sv(g[3]))) return false;
    // The scheme word stays: it says what kind of credential was there.
    out.append(sv(g[1])).append(sv(g[2])).append(" ").append(kRedacted);
    return true;
  });
}

bool redactBearer(std::string& text) {
  if (!containsFold(text, "bearer")) return false;
  return replaceEach(text, bearerPattern(), [](const std::vector<re2::StringPiece>& g, std::string& out) {
    out.append(sv(g[1])).append(kRedacted);
    return true;
  });
}

bool redactQuotedPairs(std::string& text) {
  if (!hasQuote(text) || !hasPairSeparator(text)) return false;
  return replaceEach(text, quotedPairPattern(), [&](const std::vector<re2::StringPiece>& g, std::string& out) {
    std::string_view head = sv(g[1]);
    // The key ends at the first quote after its opening one; the pattern lets
    // the two quotes of a key differ.
    size_t close = head.find_first_of("\"'", 1);
    keyClass k = classifyKey(head.substr(1, close - 1));
    if (!k.sensitive) return false;
    // The character right after group 1 says which quote opened the value.
    const char q = head.data()[head.size()];
    std::string_view value = q == '"' ? sv(g[2]) : sv(g[3]);
    if (!isRedactable(value) || visible(k.kind, value)) return false;
    out.append(head).append(1, q).append(kRedacted).append(1, q);
    return true;
  });
}

bool redactEscapedQuotedPairs(std::string& text) {
  if (text.find("\\\"") == std::string::npos || text.find(':') == std::string::npos) return false;
  return replaceEach(text, escapedQuotedPairPattern(), [](const std::vector<re2::StringPiece>& g, std::string& out) {
    keyClass k = classifyKey(sv(g[2]));
    std::string_view value = sv(g[3]);
    if (!k.sensitive || !isRedactable(value) || visible(k.kind, value)) return false;
    out.append(sv(g[1])).append("\\\"").append(kRedacted).append("\\\"");
    return true;
  });
}

// Whether rest holds the closing quote: a two-byte token (backslash and
// quote) anywhere, or a single quote character not escaped by a backslash.
bool hasClosingQuote(std::string_view rest, std::string_view quote) {
  if (quote.size() == 2) return rest.find(quote) != std::string_view::npos;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '\\') {
      ++i;
    } else if (rest[i] == quote[0]) {
      return true;
    }
  }
  return false;
}

std::string_view trimQuoteChars(std::string_view s) {
  auto strip = [](char c) { return c == '\\' || c == '"' || c == '\''; };
  while (!s.empty() && strip(s.front())) s.remove_prefix(1);
  while (!s.empty() && strip(s.back())) s.remove_suffix(1);
  return s;
}

// A quote closes a value only when the line end or a delimiter follows it:
// a quote inside a value ("a"b") does not end it.
bool quoteEnds(std::string_view t, size_t j, size_t e) {
  if (j + 1 == e) return true;
  if (j + 1 >= t.size()) return false;
  char c = t[j + 1];
  return c == '\t' || c == ' ' || c == ')' || c == ',' || c == ';' || c == ']' || c == '}';
}

// The closing quote of a value that opens with a quote at pos, within its line
// [pos, e): the rightmost unescaped quote before the next key= that ends the
// value; -1 when there is none.
long closingQuote(std::string_view t, size_t pos, size_t e) {
  const char q = t[pos];
  size_t limit = e;
  if (pos + 1 < e) {
    re2::StringPiece m;
    re2::StringPiece line(t.data(), e);
    if (nextPairPattern().Match(line, pos + 1, e, RE2::UNANCHORED, &m, 1)) limit = offsetIn(t, m);
  }
  // Searched from the right: a value with quotes of its own is hidden whole.
  // A quote after an odd number of backslashes is escaped and does not count.
  for (size_t j = limit; j-- > pos + 1;) {
    if (t[j] != q) continue;
    size_t bs = 0;
    while (j - bs > pos && t[j - bs - 1] == '\\') ++bs;
    if (bs % 2 == 0 && quoteEnds(t, j, e)) return static_cast<long>(j);
  }
  return -1;
}

std::string redactQuoted(std::string_view quoted) {
  std::string_view inside = quoted.substr(1, quoted.size() - 2);
  // Empty quotes, or quotes around the placeholder: nothing to hide.
  if (!isRedactable(inside)) return std::string(quoted);
  return quoted[0] + std::string(kRedacted) + quoted[0];
}

bool isAuthScheme(std::string_view w) {
  std::string l = toLowerUnicode(w);
  return l == "bearer" || l == "basic" || l == "digest" || l == "token" || l == "negotiate";
}

std::string redactUnquoted(std::string_view value) {
  size_t blank = value.find(' ');
  std::string_view first = value.substr(0, blank);
  // A credential written with its scheme keeps the scheme word; a scheme word
  // alone hides nothing, since no credential follows it.
  if (isAuthScheme(first)) {
    std::string_view rest = blank == std::string_view::npos ? std::string_view() : value.substr(blank + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (isRedactable(rest)) return std::string(first) + " " + std::string(kRedacted);
    return std::string(value);
  }
  if (isRedactable(value)) return std::string(kRedacted);
  return std::string(value);
}

}  // namespace

bool valueEndsAt(std::string_view t, size_t i) {
  if (i >= t.size()) return true;
  switch (t[i]) {
    case ' ':
    case '\t':
    case '\r':
    case '\n':
    case ',':
    case ';':
    case ')':
    case '}':
    case ']':
    // '&' ends a value too: the pairs of a query string (a=1&b=2).
    case '&':
      return true;
    default:
      return false;
  }
}

bool scalarAt(std::string_view t, size_t pos, metaKind kind) {
  if (kind == metaNone) return false;
  if (pos < t.size() && isQuote(t[pos])) {
    const char q = t[pos];
    // A value any kind may show is at most 40 bytes, so the scan gives up
    // after 41 instead of reading the whole line.
    for (size_t i = pos + 1; i <= pos + 41 && i < t.size(); ++i) {
      char c = t[i];
      // An escape or a line end inside the quotes makes no plain scalar: hidden.
      if (isLineEnd(c) || c == '\\') return false;
      if (c == q) return valueEndsAt(t, i + 1) && visible(kind, t.substr(pos + 1, i - pos - 1));
    }
    return false;
  }
  size_t e = pos;
  while (e < t.size() && e - pos <= 40) {
    char c = t[e];
    if (isBlank(c) || isLineEnd(c) || c == ',' || c == ';' || c == ')' || c == '}' || c == ']' || c == '&' ||
        isQuote(c)) {
      break;
    }
    ++e;
  }
  // A run that stopped at a quote (12"x) is not a clean scalar either.
  if (e - pos > 40 || !valueEndsAt(t, e)) return false;
  return visible(kind, t.substr(pos, e - pos));
}

bool redactUnclosedQuoted(std::string& text) {
  if (!hasQuote(text) || !hasPairSeparator(text)) return false;
  std::string_view t(text);
  re2::StringPiece whole(text);
  re2::StringPiece g[3];
  size_t a = 0;
  while (a < t.size() && unclosedQuotedPattern().Match(whole, a, t.size(), RE2::UNANCHORED, g, 3)) {
    keyClass k = classifyKey(trimQuoteChars(sv(g[1])));
    const size_t h = offsetIn(t, g[0]) + g[0].size();
    std::string_view rest = t.substr(h);
    // A value whose quote closes later is an ordinary quoted value, left to the
    // other passes. Only a value whose quote never closes, as in a text cut in
    // the middle of a value, is hidden here, up to the end of the text.
    if (!k.sensitive || hasClosingQuote(rest, sv(g[2]))) {
      a = h;
      continue;
    }
    // Everything after the open quote belongs to this value, so no later match
    // can be another one: the scan ends with this match either way.
    if (rest.empty() || rest == kRedacted || visible(k.kind, rest)) return false;
    text.resize(h);
    text += kRedacted;
    return true;
  }
  return false;
}

// Bare key=value and key: value pairs outside quotes: a scanner over the
// matches of the bare-pair pattern that decides per value how far it runs.
bool redactBarePairs(std::string& text) {
  if (!hasPairSeparator(text)) return false;
  std::string_view t(text);
  re2::StringPiece whole(text);
  re2::StringPiece g[3];
  std::string out;
  bool changed = false;
  size_t a = 0;
  size_t lineFrom = 0, lineEnd = 0;  // the line end found from lineFrom, reused along its line
  bool lineKnown = false;
  auto emit = [&](std::string_view orig, std::string repl) {
    if (repl != orig) changed = true;
    out += repl;
  };
  while (a < t.size() && barePairPattern().Match(whole, a, t.size(), RE2::UNANCHORED, g, 3)) {
    const size_t ks = offsetIn(t, g[1]);
    const size_t pos = offsetIn(t, g[2]) + g[2].size();
    out.append(t.substr(a, pos - a));
    keyClass k = classifyKey(sv(g[1]));
    // --name=value follows the option rules: --password-file=/x names a file.
    if (ks >= 2 && t.substr(ks - 2, 2) == "--") k = optionSecret(sv(g[1]), true);
    // After :// the key is a host and the separator its port (https://pass:8443).
    if (!k.sensitive || (ks >= 3 && t.substr(ks - 3, 3) == "://") || scalarAt(t, pos, k.kind)) {
      a = pos;
      continue;
    }
    // The line end is found once per line: many pairs on one long line would
    // otherwise each scan to its end.
    if (!lineKnown || pos < lineFrom || pos > lineEnd) {
      lineFrom = pos;
      lineEnd = std::min(t.find_first_of("\r\n", pos), t.size());
      lineKnown = true;
    }
    const size_t e = lineEnd;
    if (pos < e && isQuote(t[pos])) {
      long l = closingQuote(t, pos, e);
      if (l >= 0) {
        std::string_view quoted = t.substr(pos, static_cast<size_t>(l) - pos + 1);
        emit(quoted, redactQuoted(quoted));
        a = static_cast<size_t>(l) + 1;
        continue;
      }
    }
    // An unquoted secret runs to the end of its line, since a password may hold
    // blanks; trailing blanks are not part of it, so the line keeps its shape.
    size_t ve = e;
    while (ve > pos && isBlank(t[ve - 1])) --ve;
    std::string_view value = t.substr(pos, ve - pos);
    emit(value, redactUnquoted(value));
    a = ve;
  }
  if (!changed) return false;
  out.append(t.substr(a));
  text = std::move(out);
  return true;
}

namespace {

// Which bytes a text holds. Every pass needs certain bytes to find anything,
// so the pipeline asks this table before it scans. A pass only writes bytes
// that were there before, blanks and the placeholder, so adding those after a
// change keeps the table a superset of the text's bytes.
class byteSet {
 public:
  explicit byteSet(std::string_view t) {
    std::fill(std::begin(has_), std::end(has_), false);
    add(t);
  }
  void add(std::string_view t) {
    for (char c : t) has_[static_cast<unsigned char>(c)] = true;
  }
  bool operator[](char c) const { return has_[static_cast<unsigned char>(c)]; }
  bool pairSeparator() const { return (*this)[':'] || (*this)['=']; }
  bool quote() const { return (*this)['"'] || (*this)['\'']; }

 private:
  bool has_[256];
};

// The thirteen passes in their order over text; returns whether any changed it.
bool runPasses(std::string& text) {
  byteSet has(text);
  bool changed = false;
  auto step = [&](bool ran) {
    if (ran) {
      changed = true;
      has.add(" [REDACTED]");
    }
  };
  // Each guard names bytes that every match of its pass contains: "value" has
  // a 'v', a block indicator is '|' or '>', "[REDACTED]" has '[' and 'R'.
  if (has['-'] && has['B']) step(redactPrivateKeys(text));
  if (has['@'] && has['/']) step(redactURLPasswords(text));
  // The assignment's value runs to the end of the text: nothing is left for
  // the later passes.
  if (has['='] && redactAssignment(text)) return true;
  if (has.pairSeparator() && (has['a'] || has['A'])) step(redactAuthorization(text));
  if ((has['b'] || has['B']) && (has['r'] || has['R'])) step(redactBearer(text));
  if (has['-']) step(redactOptions(text));
  if (has['\n'] && has[':'] && (has['v'] || has['|'] || has['>'])) step(redactYAML(text));
  if (has['v'] && has.pairSeparator()) step(redactFlowPairs(text));
  if (has.quote() && has.pairSeparator()) step(redactQuotedPairs(text));
  if (has['\\'] && has['"'] && has[':']) step(redactEscapedQuotedPairs(text));
  if (has.quote() && has.pairSeparator()) step(redactUnclosedQuoted(text));
  if (has.pairSeparator()) step(redactBarePairs(text));
  if (has['['] && has['R'] && (has['&'] || has[';'] || has['|'])) step(redactGluedTails(text));
  return changed;
}

}  // namespace

bool redactText(std::string& text) {
  if (core::ValidUtf8(text)) return runPasses(text);
  // The patterns read text as UTF-8: an invalid byte is taken as U+FFFD, and
  // text with nothing to hide still comes back as it was.
  std::string clean;
  clean.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size();) appendRune(clean, decodeRune(text, i));
  if (!runPasses(clean)) return false;
  text = std::move(clean);
  return true;
}

std::string Text(std::string_view s) {
  std::string text(s);
  redactText(text);
  return text;
}

}  // namespace redact
