// Secrets whose name and value are separate fields: YAML lists of name/value
// mappings and block scalars under secret keys (redactYAML), and inline
// {name: X, value: Y} objects on one line in either order (redactFlowPairs).
#include <algorithm>
#include <string_view>

#include "redact/internal.h"

namespace redact {

namespace {

// The name field, then the value field. Other fields of up to 256 bytes may
// stand between them, ending in a comma; a brace or bracket there means a
// nested object, and the pair is not taken.
const RE2& nameFirstPattern() {
  static const RE2 re(
      R"((?:\b|["'])(?:name|key|variable)["']?[ \t]*[:=][ \t]*["']?([A-Za-z_][A-Za-z0-9_.-]{0,127})["']?[ \t]*,(?:[^{}\[\]\n]{0,256}?,)?[ \t]*["']?value["']?[ \t]*[:=][ \t]*)",
      patternOptions());
  return re;
}

// The value field, then the name field: group 2 is the shortest run up to a
// name field, so it stops at the first one.
const RE2& valueFirstPattern() {
  static const RE2 re(
      R"((\bvalue["']?[ \t]*[:=][ \t]*)([^{}\[\]\n]*?)([ \t]*,[ \t]*["']?(?:name|key|variable)["']?[ \t]*[:=][ \t]*["']?)([A-Za-z_][A-Za-z0-9_.-]{0,127}))",
      patternOptions());
  return re;
}

// A key right after a comma: the comma then starts the next field instead of
// belonging to the value.
const RE2& nextKeyPattern() {
  static const RE2 re(R"(^[ \t]*["']?[A-Za-z_][A-Za-z0-9_.-]{0,63}["']?[ \t]*[:=])", patternOptions());
  return re;
}

// How far after a comma the next key is looked for: room for a 64-byte key
// with its quotes, blanks and separator.
constexpr size_t kNextKeyWindow = 72;

std::string_view sv(const re2::StringPiece& p) { return std::string_view(p.data(), p.size()); }

// One parsed YAML key line.
struct yamlLine {
  size_t col = 0;          // where the key starts, after indentation and list dashes
  std::string_view key;    // without its quotes
  std::string_view value;  // after the colon, trailing blanks removed
  size_t vpos = 0;         // where value starts
  bool dash = false;       // the line starts a list item
};

bool keyStart(char c) { return isLetter(c) || c == '_'; }
bool keyChar(char c) { return keyStart(c) || (c >= '0' && c <= '9') || c == '.' || c == '-'; }

bool parseYAMLLine(std::string_view line, yamlLine& l) {
  size_t i = 0;
  const size_t n = line.size();
  auto skip = [&] {
    while (i < n && isBlank(line[i])) ++i;
  };
  skip();
  l.dash = false;
  // A list item's dash is not part of the key; nested items (- - key:) have
  // several.
  while (i + 1 < n && line[i] == '-' && isBlank(line[i + 1])) {
    l.dash = true;
    i += 2;
    skip();
  }
  l.col = i;
  if (i < n && isQuote(line[i])) ++i;
  if (i >= n || !keyStart(line[i])) return false;
  size_t ks = i++;
  // A key of at most 128 characters: a longer run leaves a key character
  // where the colon must be, and the line is no key line.
  while (i < n && i - ks < 128 && keyChar(line[i])) ++i;
  l.key = line.substr(ks, i - ks);
  if (i < n && isQuote(line[i])) ++i;
  skip();
  if (i >= n || line[i] != ':') return false;
  ++i;
  // A colon followed by anything but a blank is no key separator: a:b and
  // url:x are plain text.
  if (i < n && !isBlank(line[i])) return false;
  skip();
  l.vpos = i;
  size_t e = n;
  while (e > i && isBlank(line[e - 1])) --e;
  l.value = line.substr(i, e - i);
  return true;
}

// | or > with chomping and indentation marks (|-, >+2), alone or before a comment.
bool isBlockIndicator(std::string_view v) {
  if (v.empty() || (v[0] != '|' && v[0] != '>')) return false;
  size_t i = 1;
  while (i < v.size() && (v[i] == '+' || v[i] == '-' || (v[i] >= '0' && v[i] <= '9'))) ++i;
  if (i == v.size()) return true;
  if (!isBlank(v[i])) return false;
  while (i < v.size() && isBlank(v[i])) ++i;
  return i < v.size() && v[i] == '#';
}

int indentOf(std::string_view line) {
  for (size_t i = 0; i < line.size(); ++i) {
    if (!isBlank(line[i])) return static_cast<int>(i);
  }
  return -1;
}

// Where a flow value that starts at start ends (limit: the end of the search).
size_t flowValueEnd(std::string_view t, size_t start, size_t limit) {
  if (start >= limit) return start;
  const char q = t[start];
  if (isQuote(q)) {
    size_t j = start + 1;
    while (j < limit) {
      // A backslash escapes the next byte but never a line feed: a value does not
      // run onto the next line.
      if (t[j] == '\\' && j + 1 < limit && t[j + 1] != '\n') {
        j += 2;
        continue;
      }
      if (isLineEnd(t[j])) return j;
      if (t[j] == q) return j + 1;
      ++j;
    }
    return limit;
  }
  size_t j = start;
  while (j < limit) {
    char c = t[j];
    if (isLineEnd(c) || c == '}' || c == ']') break;
    // A comma ends the value only when a key follows it, so a value with commas
    // of its own is hidden whole.
    if (c == ',') {
      std::string_view window = t.substr(j + 1, std::min(kNextKeyWindow, limit - (j + 1)));
      if (RE2::PartialMatch(window, nextKeyPattern())) break;
    }
    ++j;
  }
  while (j > start && isBlank(t[j - 1])) --j;
  return j;
}

}  // namespace

std::string unquote(std::string_view v) {
  if (v.size() >= 2 && isQuote(v[0]) && v[0] == v.back()) return std::string(v.substr(1, v.size() - 2));
  return std::string(v);
}

std::string redactValueText(std::string_view v, metaKind kind) {
  std::string u = unquote(v);
  if (u.empty() || u == kRedacted || visible(kind, u)) return std::string(v);
  // An unquoted value becomes the placeholder; a quoted one keeps its quotes.
  if (u.size() == v.size()) return std::string(kRedacted);
  return v[0] + std::string(kRedacted) + v[0];
}

bool redactFlowPairs(std::string& text) {
  if (text.find("value") == std::string::npos) return false;
  bool changed = false;
  {
    std::string_view t(text);
    re2::StringPiece whole(text);
    re2::StringPiece g[2];
    std::string out;
    size_t last = 0;
    size_t p = 0;
    while (p < t.size() && nameFirstPattern().Match(whole, p, t.size(), RE2::UNANCHORED, g, 2)) {
      keyClass k = classifyKey(sv(g[1]));
      if (!k.sensitive) {
        p = offsetIn(t, g[1]) + g[1].size();
        continue;
      }
      size_t start = offsetIn(t, g[0]) + g[0].size();
      // A value hidden already is skipped, so a second pass over the output
      // changes nothing.
      if (t.substr(start).starts_with(kRedacted)) {
        p = start + kRedacted.size();
        continue;
      }
      size_t end = flowValueEnd(t, start, t.size());
      std::string_view value = t.substr(start, end - start);
      std::string r = redactValueText(value, k.kind);
      if (r != value) {
        out.append(t.substr(last, start - last));
        out += r;
        last = end;
        changed = true;
      }
      // At least one byte on, so an empty value cannot stall the loop.
      p = std::max(end, start + 1);
    }
    if (changed) {
      out.append(t.substr(last));
      text = std::move(out);
    }
  }
  changed |= replaceEach(text, valueFirstPattern(), [](const std::vector<re2::StringPiece>& g, std::string& out) {
    keyClass k = classifyKey(sv(g[4]));
    std::string_view v = sv(g[2]);
    if (!k.sensitive || v.empty() || unquote(v) == kRedacted) return false;
    size_t b = flowValueEnd(v, 0, v.size());
    std::string repl;
    // The run before the name field may hold other fields after the value;
    // those stay. When it holds another "value", which value the name belongs
    // to is unclear, and all of the run is hidden.
    if (v.substr(b).find("value") == std::string_view::npos) {
      repl = redactValueText(v.substr(0, b), k.kind);
      repl.append(v.substr(b));
    } else {
      repl = redactValueText(v, k.kind);
    }
    if (repl == v) return false;
    out.append(sv(g[1])).append(repl).append(sv(g[3])).append(sv(g[4]));
    return true;
  });
  return changed;
}

// The YAML pass is a two-scan state machine over the lines of the text: the
// first finds block scalars and their content, the second pairs name and
// value lines of one mapping by indentation and hides what they mark.
bool redactYAML(std::string& text) {
  std::string_view t(text);
  // A pair needs two lines and a colon; the pass hides only value lines and
  // block scalars (| or >).
  if (t.find('\n') == std::string_view::npos || t.find(':') == std::string_view::npos) return false;
  if (t.find("value") == std::string_view::npos && t.find_first_of("|>") == std::string_view::npos) return false;

  struct parsed {
    size_t start = 0, contentEnd = 0, end = 0;  // the line in t; content excludes the line end
    yamlLine l;
    bool ok = false;
    bool block = false;
    int ind = -1;
    size_t blockEnd = 0;  // for a block line: the index of the first line after its content
  };
  std::vector<parsed> lines;
  for (size_t s = 0;;) {
    size_t nl = t.find('\n', s);
    // Each line keeps its own line end, so an unchanged line is copied byte for byte.
    size_t e = nl == std::string_view::npos ? t.size() : nl + 1;
    size_t ce = e;
    while (ce > s && isLineEnd(t[ce - 1])) --ce;
    parsed p;
    p.start = s;
    p.contentEnd = ce;
    p.end = e;
    lines.push_back(p);
    if (nl == std::string_view::npos) break;
    s = e;
  }
  auto content = [&](const parsed& p) { return t.substr(p.start, p.contentEnd - p.start); };

  // First scan: parse every line, find block scalars and where they end.
  std::vector<size_t> open;
  int lastNonBlank = -1;
  for (size_t k = 0; k < lines.size(); ++k) {
    parsed& p = lines[k];
    std::string_view c = content(p);
    p.ind = indentOf(c);
    if (p.ind >= 0) {
      // A non-blank line at or left of a block's key column ends the block; the
      // blank lines before it are not part of the block.
      while (!open.empty() && static_cast<int>(lines[open.back()].l.col) >= p.ind) {
        lines[open.back()].blockEnd = std::max(open.back() + 1, static_cast<size_t>(lastNonBlank + 1));
        open.pop_back();
      }
    }
    p.ok = parseYAMLLine(c, p.l);
    if (p.ok && isBlockIndicator(p.l.value)) {
      p.block = true;
      open.push_back(k);
    }
    if (p.ind >= 0) lastNonBlank = static_cast<int>(k);
  }
  for (size_t k : open) lines[k].blockEnd = std::max(k + 1, static_cast<size_t>(lastNonBlank + 1));

  // Second scan: name/value pairing.
  std::vector<std::string> replaced(lines.size());
  std::vector<char> isReplaced(lines.size(), 0), dropped(lines.size(), 0);
  bool changed = false;
  auto hide = [&](size_t k, metaKind kind) {
    const parsed& p = lines[k];
    std::string_view c = content(p);
    std::string nv;
    if (p.block) {
      // A block with no content lines has nothing to hide.
      if (p.blockEnd <= k + 1) return;
      // The content lines go and the indicator, with any comment after it,
      // becomes the placeholder.
      for (size_t d = k + 1; d < p.blockEnd; ++d) dropped[d] = 1;
      nv = std::string(kRedacted);
      changed = true;
    } else {
      nv = redactValueText(p.l.value, kind);
      if (nv == p.l.value) return;
    }
    std::string line(c.substr(0, p.l.vpos));
    line += nv;
    line.append(c.substr(p.l.vpos + p.l.value.size()));
    line.append(t.substr(p.contentEnd, p.end - p.contentEnd));
    replaced[k] = std::move(line);
    isReplaced[k] = 1;
    changed = true;
  };

  struct item {
    size_t col;
    bool named = false;
    bool sens = false;
    metaKind meta = metaNone;
    long valLine = -1;
  };
  std::vector<item> items;
  size_t k = 0;
  while (k < lines.size()) {
    const parsed& p = lines[k];
    if (!p.ok) {
      if (p.ind >= 0) {
        while (!items.empty() && static_cast<int>(items.back().col) > p.ind) items.pop_back();
      }
      ++k;
      continue;
    }
    const size_t c = p.l.col;
    // A key further left closes the mappings deeper in; a dash at the same
    // column starts the next list item, a new mapping.
    while (!items.empty() && (items.back().col > c || (items.back().col == c && p.l.dash))) items.pop_back();
    if (items.empty() || items.back().col != c) items.push_back(item{c});
    item& cur = items.back();
    bool hid = false;
    std::string_view key = p.l.key;
    if ((key == "key" || key == "name" || key == "variable") && !p.l.value.empty() && !isBlockIndicator(p.l.value)) {
      keyClass kc = classifyKey(unquote(p.l.value));
      cur.named = true;
      cur.sens = kc.sensitive;
      cur.meta = kc.kind;
      if (kc.sensitive && cur.valLine != -1) hide(static_cast<size_t>(cur.valLine), kc.kind);
      cur.valLine = -1;
    } else if (key == "value") {
      if (!cur.named) {
        // A value line before its name line waits until the name comes.
        cur.valLine = static_cast<long>(k);
      } else if (cur.sens) {
        hide(k, cur.meta);
        hid = true;
      }
    }
    if (hid) {
      // A hidden block's content lines are gone: the scan goes on after them.
      k = p.block ? std::max(p.blockEnd, k + 1) : k + 1;
      continue;
    }
    // A block scalar under a secret key (private_key: |) is hidden whole. Block
    // content under other keys is scanned like any other lines.
    if (p.block && classifyKey(key).sensitive) {
      hide(k, metaNone);
      k = std::max(p.blockEnd, k + 1);
      continue;
    }
    ++k;
  }
  if (!changed) return false;

  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    if (dropped[i]) continue;
    if (isReplaced[i]) {
      out += replaced[i];
    } else {
      out.append(t.substr(lines[i].start, lines[i].end - lines[i].start));
    }
  }
  text = std::move(out);
  return true;
}

}  // namespace redact
