// Internal pieces of the redaction package, shared by its source files and
// its tests: key classification, the command-line argument rules, the
// free-text passes and the scanners behind them. Pure functions over tables
// and patterns built once; none of them allocates state that outlives a call.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "redact/redact.h"

namespace redact {

// ---- Key classification -------------------------------------------------

// What a secret-named key describes, and so which values under it stay
// visible.
enum metaKind : uint8_t {
  metaNone = 0,       // the key holds the secret itself
  metaProperty = 1,   // a property of a secret: scalar texts stay
  metaAlgorithm = 2,  // a secret's algorithm: identifiers and scalar texts stay
  metaPrivate = 3,    // last word private/priv: only flag words stay
};

struct keyClass {
  bool sensitive = false;
  metaKind kind = metaNone;
  bool operator==(const keyClass&) const = default;
};

bool isMeta(metaKind k);
std::string normalize(std::string_view name);
std::vector<std::string> segments(std::string_view name);
std::string_view trimDigits(std::string_view s);
keyClass classifyKey(std::string_view name);
bool sensitiveName(std::string_view n, const std::vector<std::string>& w);
bool keepsNumbers(std::string_view name);
bool visible(metaKind kind, std::string_view v);
bool isScalarText(std::string_view v);
bool isFlagText(std::string_view v);
bool isIdentText(std::string_view v);
bool isRedactable(std::string_view v);

// ---- Command-line argument rules ----------------------------------------

struct cliProgram {
  std::vector<std::string_view> next;      // options whose next argument is the secret
  std::vector<std::string_view> attached;  // option prefixes with the secret glued on
  char sep = 0;                            // 0: whole value; else the secret follows it
  bool cluster = false;                    // sshpass's short-option clusters
};

// The row of a known program by base name, or nullptr.
const cliProgram* findCliProgram(std::string_view baseName);
keyClass optionSecret(std::string_view name, bool attached);
std::string secretArg(std::string_view arg, char sep, metaKind kind);
std::string_view quoteToken(std::string_view text);
struct sshpassCode {
  int code = 0;
  size_t offset = 0;
};
sshpassCode sshpassOption(std::string_view arg);
std::string attachedSecret(const cliProgram& program, std::string_view arg);
bool looksLikeFlag(std::string_view arg);
bool isLetter(char c);

// ---- Free-text passes ----------------------------------------------------
// Each pass rewrites text in place and returns whether it changed anything.

// Text in place: every pass in order.
bool redactText(std::string& text);

bool redactOptions(std::string& text);
bool redactLongOptions(std::string& text);
bool redactSshpass(std::string& text);
bool redactGluedTails(std::string& text);
bool redactYAML(std::string& text);
bool redactFlowPairs(std::string& text);
bool redactUnclosedQuoted(std::string& text);
bool redactBarePairs(std::string& text);

bool scalarAt(std::string_view text, size_t pos, metaKind kind);
bool valueEndsAt(std::string_view text, size_t i);
std::string unquote(std::string_view v);
std::string redactValueText(std::string_view v, metaKind kind);

// Shell-text scanners (positions are byte offsets into text).
size_t quotedEnd(std::string_view text, size_t i);
size_t wordRunEnd(std::string_view text, size_t i, bool command);
size_t shellWordEnd(std::string_view text, size_t i);
size_t quotedPartEnd(std::string_view text, size_t i, bool lenient);
size_t programWordEnd(std::string_view text, size_t i, char sep);
size_t commandEnd(std::string_view text, size_t i);
size_t skipBlanks(std::string_view text, size_t i);
size_t gluedWordEnd(std::string_view text, size_t i);

// ---- Helpers shared by the passes ------------------------------------------

// RE2 options for every pattern: UTF-8, no error logging.
RE2::Options patternOptions();

// Calls fn(groups, out) for every non-overlapping match of re in text, left
// to right; fn appends the replacement for the match (groups[0]) to out and
// returns whether it differs. Returns whether text changed.
template <typename Fn>
bool replaceEach(std::string& text, const RE2& re, Fn fn) {
  const int ngroups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(ngroups));
  re2::StringPiece whole(text);
  std::string out;
  std::string repl;
  size_t last = 0;
  size_t pos = 0;
  bool changed = false;
  while (pos <= text.size() && re.Match(whole, pos, text.size(), RE2::UNANCHORED, groups.data(), ngroups)) {
    size_t ms = static_cast<size_t>(groups[0].data() - text.data());
    size_t me = ms + groups[0].size();
    repl.clear();
    if (fn(groups, repl)) {
      if (!changed) out.reserve(text.size());
      out.append(text, last, ms - last);
      out += repl;
      last = me;
      changed = true;
    }
    pos = me > ms ? me : me + 1;
  }
  if (!changed) return false;
  out.append(text, last, std::string::npos);
  text = std::move(out);
  return true;
}

inline size_t offsetIn(std::string_view text, const re2::StringPiece& piece) {
  return static_cast<size_t>(piece.data() - text.data());
}

inline bool isQuote(char c) { return c == '"' || c == '\''; }
inline bool isBlank(char c) { return c == ' ' || c == '\t'; }
inline bool isLineEnd(char c) { return c == '\n' || c == '\r'; }

// Whether text contains word, ASCII letters compared without case.
bool containsFold(std::string_view text, std::string_view lowerWord);

}  // namespace redact
