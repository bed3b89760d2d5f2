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

// metaProperty or metaAlgorithm: numbers stay and objects are hidden whole.
bool isMeta(metaKind k);
// The name lower-cased, with spaces, '-', '.' and '_' removed (tabs stay).
std::string normalize(std::string_view name);
// The name split into lower-case words at separators, white space and case changes.
std::vector<std::string> segments(std::string_view name);
std::string_view trimDigits(std::string_view s);
// Whether a name marks a secret and what it describes; a name that is not
// secret always has kind metaNone.
keyClass classifyKey(std::string_view name);
bool sensitiveName(std::string_view n, const std::vector<std::string>& w);
// Whether numbers under the name stay visible even when it is secret.
bool keepsNumbers(std::string_view name);
// Whether a value under a secret name of this kind may be shown.
bool visible(metaKind kind, std::string_view v);
bool isScalarText(std::string_view v);
bool isFlagText(std::string_view v);
bool isIdentText(std::string_view v);
// v is neither empty nor the placeholder.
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
// Whether a long option name (without "--") carries a secret; attached: the
// value is glued on with '='.
keyClass optionSecret(std::string_view name, bool attached);
// arg with its secret part replaced by the placeholder, quotes kept; sep 0
// makes all of arg the secret, otherwise what follows the first sep.
std::string secretArg(std::string_view arg, char sep, metaKind kind);
// The quote that opens text (the '\'' idiom, a quote, an escaped quote), or empty.
std::string_view quoteToken(std::string_view text);
// What one argument means to sshpass: 0 its options have ended, 1 an option
// without a value, 2 and 3 a non-secret value next or glued on, 4 and 5 the
// password next or glued on from offset.
struct sshpassCode {
  int code = 0;
  size_t offset = 0;
};
sshpassCode sshpassOption(std::string_view arg);
// arg with a secret glued to one of the program's attached prefixes hidden.
std::string attachedSecret(const cliProgram& program, std::string_view arg);
// arg is "-", a long option, or a one-letter short option.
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
