// Command lines inside free text: long options with secret values, sshpass's
// own options, and the per-program options of mysql, the SMB tools, curl and
// ipmitool. A few small scanners find where a word, a quoted part and a
// command end; no shell is run or fully parsed.
#include <algorithm>
#include <array>
#include <memory>
#include <string_view>

#include "redact/internal.h"

namespace redact {

namespace {

constexpr std::string_view kQuoteIdiom = "'\\''";

// Length of a line continuation (backslash + LF, or backslash + CR LF) at i, or 0.
size_t lineContinuation(std::string_view t, size_t i) {
  if (i + 1 >= t.size() || t[i] != '\\') return 0;
  if (t[i + 1] == '\n') return 2;
  if (t[i + 1] == '\r' && i + 2 < t.size() && t[i + 2] == '\n') return 3;
  return 0;
}

// Two backslashes and &, ; or |: a separator escaped inside a JSON string.
bool escapedSeparator(std::string_view t, size_t i) {
  return i + 2 < t.size() && t[i] == '\\' && t[i + 1] == '\\' &&
         (t[i + 2] == '&' || t[i + 2] == ';' || t[i + 2] == '|');
}

// 2>&1, <&3 and &>file: the ampersand belongs to the redirection and does
// not end the command.
bool redirectionAmpersand(std::string_view t, size_t i) {
  return (i > 0 && (t[i - 1] == '>' || t[i - 1] == '<')) || (i + 1 < t.size() && t[i + 1] == '>');
}

bool separatorAt(std::string_view t, size_t i) {
  char c = t[i];
  return c == ';' || c == '|' || (c == '&' && !redirectionAmpersand(t, i));
}

// The position after the next quote idiom on the same line (or the line end).
size_t quoteIdiomEnd(std::string_view t, size_t i) {
  size_t j = i + kQuoteIdiom.size();
  while (j < t.size()) {
    if (isLineEnd(t[j])) return j;
    if (t.substr(j).starts_with(kQuoteIdiom)) return j + kQuoteIdiom.size();
    ++j;
  }
  return t.size();
}

struct runEnd {
  size_t pos;
  bool found;
};

// n backslashes and the quote q at start: finds the same run and quote closing it.
runEnd escapedRunEnd(std::string_view t, size_t start, size_t n, char q) {
  size_t j = start + n + 1;
  while (j < t.size()) {
    char c = t[j];
    if (isLineEnd(c)) return {j, false};
    if (c == '\\') {
      size_t k = j;
      while (k < t.size() && t[k] == '\\') ++k;
      if (k < t.size() && t[k] == q) {
        // A run of another length is a quote of another nesting level, part of
        // the value.
        if (k - j == n) return {k + 1, true};
        j = k + 1;
        continue;
      }
      j = k;
      continue;
    }
    ++j;
  }
  return {t.size(), false};
}

// From just after a backslash and q: the position after the next backslash and
// q, or the line end.
size_t escapedQuoteEnd(std::string_view t, size_t j, char q) {
  while (j < t.size()) {
    if (isLineEnd(t[j])) return j;
    if (t[j] == '\\' && j + 1 < t.size() && t[j + 1] == q) return j + 2;
    ++j;
  }
  return t.size();
}

// A carriage return at i not followed by a line feed may continue the command
// on the next line: returns where to go on, or 0 when the command ends.
size_t crContinues(std::string_view t, size_t i) {
  if (i + 1 < t.size() && t[i + 1] == '\n') return 0;
  size_t o = skipBlanks(t, i);
  // A lone carriage return is taken as a line break inside the command only
  // when the command plainly goes on: the next line starts with an option, or
  // the last word before it is an option still waiting for its value.
  if (o < t.size() && t[o] == '-') return o;
  size_t e = i;
  while (e > 0 && isBlank(t[e - 1])) --e;
  size_t s = e;
  while (s > 0 && !isBlank(t[s - 1]) && !isLineEnd(t[s - 1])) --s;
  std::string_view word = t.substr(s, e - s);
  if ((word.size() == 2 && word[0] == '-') || (word.starts_with("--") && word.find('=') == std::string_view::npos)) {
    return o;
  }
  return 0;
}

// Copies text into out with the given replacements, written in text order.
class rewriter {
 public:
  explicit rewriter(std::string_view text) : text_(text) {}

  // Replaces [b, e) by r; a range starting before the last one written is cut.
  void replace(size_t b, size_t e, std::string_view r) {
    // Ranges overlapping one already written are dropped, so no byte is
    // written twice.
    if (b < last_) return;
    out_.append(text_.substr(last_, b - last_));
    out_.append(r);
    last_ = e;
    changed_ = true;
  }

  // Hides [b, e) with secretArg, quotes kept.
  void hide(size_t b, size_t e) {
    // The part before the last written range is written already.
    b = std::max(b, last_);
    if (b >= e) return;
    std::string_view v = text_.substr(b, e - b);
    std::string r = secretArg(v, 0, metaNone);
    if (r != v) replace(b, e, r);
  }

  size_t last() const { return last_; }

  bool finish(std::string& text) {
    if (!changed_) return false;
    out_.append(text_.substr(last_));
    text = std::move(out_);
    return true;
  }

 private:
  std::string_view text_;
  std::string out_;
  size_t last_ = 0;
  bool changed_ = false;
};

// Whether position i holds no next word of a command (line end, separator, end).
bool noWordAt(std::string_view t, size_t i) { return i >= t.size() || isLineEnd(t[i]) || separatorAt(t, i); }

struct textProgram {
  std::vector<std::string_view> names;  // the rule runs only when the text holds one
  std::unique_ptr<const RE2> re;        // the program word
  std::unique_ptr<const RE2> opt;       // the secret-carrying option
  size_t back;                          // bytes before the end of an opt match where the value starts
  char sep;                             // separator for secretArg
};

std::unique_ptr<const RE2> compile(const std::string& pattern) {
  return std::make_unique<const RE2>(pattern, patternOptions());
}

textProgram programOption(std::vector<std::string_view> names, std::string_view alternation, std::string_view opt,
                          size_t back, char sep) {
  // The program word stands alone: the boundary before it lets /usr/bin/curl
  // match but not libcurl, and the blank after it rules out curlrc.
  std::string re = "\\b(?:" + std::string(alternation) + ")[ \\t\\r]";
  return textProgram{std::move(names), compile(re), compile(std::string(opt)), back, sep};
}

const std::array<textProgram, 4>& textPrograms() {
  static const std::array<textProgram, 4> rows{
      programOption({"mysql", "mariadb"}, "mysql(?:dump|admin|import|check|show)?|mariadb(?:-dump|-admin)?",
                    // mysql takes its password glued to -p: "-p" and a blank makes it prompt,
                    // so the pattern needs the value's first byte and back 1 starts there.
                    R"([ \t\r\n]-p[^\s])", 1, 0),
      programOption({"smb", "rpcclient"}, "smbclient|rpcclient|smbcacls|smbcquotas|smbget|smbtree",
                    R"([ \t\r\n](?:-U[ \t\r]*|--user(?:=|[ \t\r]+)))", 0, '%'),
      programOption({"curl"}, "curl", R"([ \t\r\n](?:-[uU][ \t\r]*|--(?:proxy-)?user(?:=|[ \t\r]+)))", 0, ':'),
      programOption({"ipmitool"}, "ipmitool", R"([ \t\r\n]-P[ \t\r]*)", 0, 0),
  };
  return rows;
}

bool redactProgramOption(std::string& text, const textProgram& program) {
  std::string_view t(text);
  rewriter w(t);
  re2::StringPiece whole(text);
  re2::StringPiece m;
  size_t a = 0;
  while (a < t.size() && program.re->Match(whole, a, t.size(), RE2::UNANCHORED, &m, 1)) {
    size_t ms = offsetIn(t, m);
    size_t cmdStart = ms + m.size() - 1;  // the blank after the program word
    // Options are looked for only within this command: after ;, | or & another
    // program's -u is not this one's.
    size_t cmdEnd = commandEnd(t, cmdStart);
    size_t p = cmdStart;
    re2::StringPiece om;
    while (p < cmdEnd && program.opt->Match(whole, p, cmdEnd, RE2::UNANCHORED, &om, 1)) {
      size_t os = offsetIn(t, om);
      size_t oe = os + om.size();
      size_t vs = oe - program.back;
      // The byte consumed by the option pattern may be the first of a
      // multi-byte character: start the value at that character.
      while (program.back > 0 && vs > os && (static_cast<unsigned char>(t[vs]) & 0xC0) == 0x80) --vs;
      size_t ve = programWordEnd(t, vs, program.sep);
      if (ve > vs) {
        std::string_view value = t.substr(vs, ve - vs);
        std::string r = secretArg(value, program.sep, metaNone);
        if (r != value) w.replace(vs, ve, r);
      }
      p = std::max(oe, ve);
    }
    // At least one byte on, so a command that ends at once cannot stall the loop.
    a = std::max({cmdEnd, p, ms + 1});
  }
  return w.finish(text);
}

}  // namespace

size_t quotedEnd(std::string_view t, size_t i) {
  const char q = t[i];
  size_t j = i + 1;
  while (j < t.size()) {
    char c = t[j];
    // A quoted part never spans lines here, so an unbalanced quote cannot
    // swallow the rest of the text.
    if (isLineEnd(c)) return j;
    // Inside single quotes a backslash is literal, as in the shell.
    if (q == '"' && c == '\\' && j + 1 < t.size() && !isLineEnd(t[j + 1])) {
      j += 2;
      continue;
    }
    if (c == q) return j + 1;
    ++j;
  }
  return t.size();
}

size_t wordRunEnd(std::string_view t, size_t i, bool command) {
  size_t j = i;
  while (j < t.size()) {
    char c = t[j];
    if (isBlank(c) || isLineEnd(c) || isQuote(c) || lineContinuation(t, j) > 0) break;
    if (command) {
      // In JSON-escaped text \\; stands for an escaped separator: part of the word.
      if (escapedSeparator(t, j)) {
        j += 3;
        continue;
      }
      if (separatorAt(t, j)) break;
    }
    if (c == '\\' && j + 1 < t.size() && !isLineEnd(t[j + 1])) {
      j += 2;
      continue;
    }
    ++j;
  }
  return std::min(j, t.size());
}

size_t shellWordEnd(std::string_view t, size_t i) {
  if (i < t.size() && isQuote(t[i])) return quotedEnd(t, i);
  return wordRunEnd(t, i, false);
}

size_t quotedPartEnd(std::string_view t, size_t i, bool lenient) {
  if (i >= t.size()) return i;
  if (t.substr(i).starts_with(kQuoteIdiom)) return quoteIdiomEnd(t, i);
  if (isQuote(t[i])) return quotedEnd(t, i);
  size_t n = 0;
  while (i + n < t.size() && t[i + n] == '\\') ++n;
  if (n % 2 == 1 && i + n < t.size() && isQuote(t[i + n])) {
    runEnd r = escapedRunEnd(t, i, n, t[i + n]);
    // Lenient callers take an escaped quote that never closes as running to the
    // line end, as in a cut text.
    if (r.found || lenient) return r.pos;
  }
  return i;
}

size_t programWordEnd(std::string_view t, size_t i, char sep) {
  size_t e = quotedPartEnd(t, i, true);
  if (e != i) return e;
  size_t w = wordRunEnd(t, i, true);
  if (sep != 0) {
    for (size_t j = i; j < w; ++j) {
      // Only a separator before any quoting counts: user%'two words' keeps the
      // quoted password as one word with the user.
      if (isQuote(t[j]) || t[j] == '\\') break;
      if (t[j] == sep) {
        size_t q = quotedPartEnd(t, j + 1, false);
        if (q != j + 1) return q;
        break;
      }
    }
  }
  return w;
}

size_t commandEnd(std::string_view t, size_t i) {
  size_t j = i;
  while (j < t.size()) {
    char c = t[j];
    if (c == '\n' || separatorAt(t, j)) return j;
    if (isQuote(c)) {
      j = quotedEnd(t, j);
      continue;
    }
    if (c == '\\') {
      if (size_t n = lineContinuation(t, j)) {
        j += n;
        continue;
      }
      if (escapedSeparator(t, j)) {
        j += 3;
        continue;
      }
      // A backslash and a quote open an escaped-quoted part, unless the quote
      // before the backslash is the same one: that is the '\'' idiom, not an escape.
      if (j + 1 < t.size() && isQuote(t[j + 1]) && !(j > 0 && t[j - 1] == t[j + 1])) {
        j = escapedQuoteEnd(t, j + 2, t[j + 1]);
        continue;
      }
      // Any other backslash escapes the byte after it.
      j += 2;
      continue;
    }
    if (c == '\r') {
      size_t k = crContinues(t, j);
      if (k == 0) return j;
      j = k;
      continue;
    }
    ++j;
  }
  return t.size();
}

size_t skipBlanks(std::string_view t, size_t i) {
  while (i < t.size()) {
    if (isBlank(t[i])) {
      ++i;
    } else if (t[i] == '\r' && !(i + 1 < t.size() && t[i + 1] == '\n')) {
      ++i;
    } else if (size_t n = lineContinuation(t, i)) {
      i += n;
    } else {
      break;
    }
  }
  return i;
}

size_t gluedWordEnd(std::string_view t, size_t i) {
  size_t j = i;
  while (j < t.size()) {
    char c = t[j];
    if (isBlank(c) || isLineEnd(c) || lineContinuation(t, j) > 0) break;
    if (isQuote(c)) {
      j = quotedEnd(t, j);
      continue;
    }
    j += c == '\\' ? 2 : 1;
  }
  return std::min(j, t.size());
}

bool redactLongOptions(std::string& text) {
  static const RE2 re(R"(--([A-Za-z][A-Za-z0-9_-]{0,63})[ \t]+)", patternOptions());
  std::string_view t(text);
  rewriter w(t);
  re2::StringPiece whole(text);
  re2::StringPiece g[2];
  size_t p = 0;
  while (p < t.size() && re.Match(whole, p, t.size(), RE2::UNANCHORED, g, 2)) {
    size_t ms = offsetIn(t, g[0]);
    if (ms > 0) {
      char before = t[ms - 1];
      // A "--" inside a word (a--b, a path) is no option; stepping past it finds
      // any later one.
      if (!(isBlank(before) || isLineEnd(before) || isQuote(before) || before == '[' || before == '(' ||
            before == ',')) {
        p = ms + 2;
        continue;
      }
    }
    keyClass k = optionSecret(std::string_view(g[1].data(), g[1].size()), false);
    p = ms + g[0].size();
    if (!k.sensitive) continue;
    size_t ve = shellWordEnd(t, p);
    std::string_view value = t.substr(p, ve - p);
    // No value, or the next option: nothing to hide (--password --verbose).
    if (value.empty() || looksLikeFlag(value)) continue;
    std::string r = secretArg(value, 0, k.kind);
    if (r != value) w.replace(p, ve, r);
    p = ve;
  }
  return w.finish(text);
}

bool redactSshpass(std::string& text) {
  // sshpass followed by a line continuation still reads its options from the
  // next line.
  static const RE2 re(R"(\bsshpass(?:[ \t\r]|\\\r?\n))", patternOptions());
  std::string_view t(text);
  rewriter w(t);
  re2::StringPiece whole(text);
  re2::StringPiece m;
  size_t a = 0;
  size_t cmdEnd = 0;
  bool cmdKnown = false;
  // The next word of sshpass's options from h: [start, end), or none.
  auto nextWord = [&](size_t h, size_t& start, size_t& end) {
    start = skipBlanks(t, h);
    if (noWordAt(t, start)) return false;
    // At least one byte, so a word the scanners see as empty cannot stall the loop.
    end = std::max(programWordEnd(t, start, 0), start + 1);
    return true;
  };
  while (a < t.size() && re.Match(whole, a, t.size(), RE2::UNANCHORED, &m, 1)) {
    const size_t g = offsetIn(t, m) + m.size();
    size_t h = g;
    size_t optionsEnd = t.size();
    for (;;) {
      size_t s = 0, we = 0;
      if (!nextWord(h, s, we)) {
        optionsEnd = s;
        break;
      }
      sshpassCode code = sshpassOption(t.substr(s, we - s));
      if (code.code == 0) {
        optionsEnd = s;
        break;
      }
      // The value may be a quoted part glued right after the option (-p'x') or
      // the next word; -f's file name is skipped, -p's password hidden.
      if (code.code == 2 || code.code == 4) {
        size_t qe = quotedPartEnd(t, we, true);
        if (qe != we) {
          if (code.code == 4) w.hide(we, qe);
          h = qe;
          continue;
        }
        size_t s2 = 0, we2 = 0;
        if (!nextWord(we, s2, we2)) {
          h = we;
          continue;
        }
        if (code.code == 4) w.hide(s2, we2);
        h = we2;
        continue;
      }
      if (code.code == 5) {
        size_t ps = s + code.offset;
        size_t qe = quotedPartEnd(t, ps, true);
        // A password in escaped quotes, as in JSON text (-p\"two words\"), may
        // run past the end of the word.
        size_t pe = (qe != ps && qe > we) ? qe : we;
        w.hide(ps, pe);
        h = pe;
        continue;
      }
      h = we;
    }
    // The end of the command, computed once for all sshpass words within it.
    if (!cmdKnown || g >= cmdEnd) {
      cmdEnd = commandEnd(t, g);
      cmdKnown = true;
    }
    // The next search starts where sshpass's options end, or at the end of the
    // command when that comes first, never before this match's end.
    a = std::max(g, std::min(optionsEnd, cmdEnd));
  }
  return w.finish(text);
}

bool redactOptions(std::string& text) {
  bool changed = false;
  // Each pass runs only when the text holds its words: most texts hold no
  // command line.
  if (text.find("--") != std::string::npos) changed |= redactLongOptions(text);
  if (text.find("sshpass") != std::string::npos) changed |= redactSshpass(text);
  for (const textProgram& row : textPrograms()) {
    bool named = std::any_of(row.names.begin(), row.names.end(),
                             [&](std::string_view n) { return text.find(n) != std::string::npos; });
    if (named) changed |= redactProgramOption(text, row);
  }
  return changed;
}

bool redactGluedTails(std::string& text) {
  std::string_view t(text);
  size_t k = t.find(kRedacted);
  if (k == std::string_view::npos) return false;
  rewriter w(t);
  while (k != std::string_view::npos) {
    size_t s = k + kRedacted.size();
    // A value cut at a separator inside it (mysql -px;y) leaves its tail glued
    // to the placeholder; that tail is part of the secret and goes too.
    if (s < t.size() && (t[s] == '&' || t[s] == ';' || t[s] == '|')) {
      size_t e = gluedWordEnd(t, s);
      w.replace(s, e, "");
      k = t.find(kRedacted, e);
    } else {
      k = t.find(kRedacted, s);
    }
  }
  return w.finish(text);
}

}  // namespace redact
