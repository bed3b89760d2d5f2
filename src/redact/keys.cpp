// Key classification: does a name mark a secret, and which values under it
// may still be shown. Fixed word tables, two word-splitting functions and the
// value tests; everything is built once and only read afterwards.
#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "redact/internal.h"
#include "redact/unicode.h"

namespace redact {

namespace {

using WordSet = std::unordered_set<std::string_view>;

// Words that mark a secret wherever they stand in a name, also with
// trailing digits (pass2, otp1).
const WordSet& secretWords() {
  static const WordSet s{"pass", "pw",   "pwd", "passwd",  "password", "psk",
                         "otp",  "totp", "pin", "session", "community"};
  return s;
}

// Whole normalized names that are secret although none of their words is.
const WordSet& secretKeyNames() {
  static const WordSet s{"key", "unixhash", "smbhash", "pwhash", "nthash", "auxiliaryparameters", "requeststate"};
  return s;
}

// Keys that are public by nature: never secret, though they end in "key".
const WordSet& publicKeyNames() {
  static const WordSet s{"publickey",     "pubkey",          "sshpublickey",    "sshpubkey",
                         "peerpublickey", "clientpublickey", "serverpublickey", "hostpublickey"};
  return s;
}

// A name ending in "type" describes a kind of thing (token_type, auth_type)
// unless the word before it is one of these (password_type).
const WordSet& typeSecretWords() {
  static const WordSet s{"secret", "password", "passwd", "passphrase", "pass", "pw", "pwd", "pin", "otp"};
  return s;
}

// The last word of a secret-named key that makes it a property of the
// secret, or its algorithm, rather than the secret itself.
const std::unordered_map<std::string_view, metaKind>& metaKinds() {
  static const std::unordered_map<std::string_view, metaKind> m{
      {"count", metaProperty},      {"timeout", metaProperty},  {"length", metaProperty},
      {"len", metaProperty},        {"ttl", metaProperty},      {"lifetime", metaProperty},
      {"expiry", metaProperty},     {"expires", metaProperty},  {"expiration", metaProperty},
      {"age", metaProperty},        {"interval", metaProperty}, {"size", metaProperty},
      {"min", metaProperty},        {"max", metaProperty},      {"limit", metaProperty},
      {"retries", metaProperty},    {"attempts", metaProperty}, {"enabled", metaProperty},
      {"disabled", metaProperty},   {"required", metaProperty}, {"set", metaProperty},
      {"configured", metaProperty}, {"changed", metaProperty},  {"algorithm", metaAlgorithm},
      {"algo", metaAlgorithm},      {"alg", metaAlgorithm},
  };
  return m;
}

bool isPrivateWord(std::string_view w) { return w == "private" || w == "priv"; }

// Directly before a last word private or priv, these make a flag or a
// network setting of it (is_private, subnet_private, make_private), not a key.
const WordSet& neutralPrivateQualifiers() {
  static const WordSet s{"is",   "network",    "net",      "dhcp",  "subnet", "vlan",       "ip",     "ipv4",
                         "ipv6", "addr",       "address",  "range", "cidr",   "lan",        "vpc",    "zone",
                         "dns",  "interface",  "iface",    "make",  "set",    "mark",       "keep",   "only",
                         "repo", "repository", "registry", "image", "share",  "visibility", "browse", "mode"};
  return s;
}

// Tested against the normalized name, so they match across word bounds
// (apiKey, api_key, APIKEY alike).
constexpr std::array<std::string_view, 14> kSecretSubstrings{
    "password", "passwd",     "passphrase", "secret", "token",  "apikey",        "privatekey",
    "privkey",  "credential", "bindpw",     "keytab", "cookie", "authorization", "preshared"};

// Tested against the end of the normalized name only: "pw" or "sshkey"
// inside a longer word is no secret.
constexpr std::array<std::string_view, 9> kSecretSuffixes{
    "encryptionkey", "datasetkey", "sshkey", "accesskey", "authkey", "masterkey", "signingkey", "pwd", "pw"};

// Known prefixes glued to "pass" (dbpass, rootpass2); "pass" at the end of
// any other word (bypass, compass) is no secret.
const WordSet& passPrefixes() {
  static const WordSet s{"db",    "mon", "admin", "root", "user", "mail",  "smtp", "imap", "ftp", "redis",
                         "mysql", "sql", "pg",    "ldap", "vnc",  "proxy", "rpc",  "auth", "api", "web"};
  return s;
}

// Dates and times, and durations in both the short (90d, 1h30m) and the ISO
// form (P1Y2M): the texts a secret's expiry or lifetime is written in.
const RE2& datePattern() {
  static const RE2 re(
      R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}(?:[T ][0-9]{2}:[0-9]{2}(?::[0-9]{2}(?:\.[0-9]{1,9})?)?(?:Z|[+-][0-9]{2}:?[0-9]{2})?)?$)",
      patternOptions());
  return re;
}

const RE2& durationPattern() {
  static const RE2 re(
      "^(?:(?:[0-9]+(?:\\.[0-9]+)?(?:ns|us|\xC2\xB5s|ms|s|m|h|d|w))+|P(?:[0-9]+[YMWD])*(?:T(?:[0-9]+(?:\\.[0-9]+)?[HMS]"
      ")+)?)$",
      patternOptions());
  return re;
}

bool isAsciiDigit(uint32_t r) { return r >= '0' && r <= '9'; }

}  // namespace

RE2::Options patternOptions() {
  RE2::Options o;
  // RE2 would write a pattern's error to stderr itself; this program logs
  // only through its own logger.
  o.set_log_errors(false);
  return o;
}

bool isMeta(metaKind k) { return k == metaProperty || k == metaAlgorithm; }

// An empty value hides nothing, and the placeholder is never hidden again.
bool isRedactable(std::string_view v) { return !v.empty() && v != kRedacted; }

std::string normalize(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  size_t i = 0;
  while (i < name.size()) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // ASCII takes a fast path; everything else is lower-cased by Unicode rules.
    // Tabs and other white space stay: only the four ASCII separators go.
    if (c < 0x80) {
      ++i;
      if (c == ' ' || c == '-' || c == '.' || c == '_') continue;
      out += static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
      continue;
    }
    appendRune(out, toLowerRune(decodeRune(name, i)));
  }
  return out;
}

std::vector<std::string> segments(std::string_view name) {
  std::vector<uint32_t> runes;
  runes.reserve(name.size());
  for (size_t i = 0; i < name.size();) runes.push_back(decodeRune(name, i));

  std::vector<std::string> words;
  std::string cur;
  auto finish = [&] {
    if (!cur.empty()) words.push_back(std::move(cur));
    cur.clear();
  };
  for (size_t i = 0; i < runes.size(); ++i) {
    uint32_t r = runes[i];
    if (r == '-' || r == '.' || r == '_' || isSpaceRune(r)) {
      finish();
      continue;
    }
    // An upper-case letter starts a word after a lower-case letter or a digit
    // (clientSecret, x509Cert), or ends a run of capitals when a lower-case
    // letter follows it (APIKey: api, key). A run of capitals alone is one word.
    if (i > 0 && isUpperRune(r)) {
      uint32_t prev = runes[i - 1];
      bool nextLower = i + 1 < runes.size() && isLowerRune(runes[i + 1]);
      if (isLowerRune(prev) || isAsciiDigit(prev) || (isUpperRune(prev) && nextLower)) finish();
    }
    appendRune(cur, toLowerRune(r));
  }
  finish();
  return words;
}

std::string_view trimDigits(std::string_view s) {
  // Only trailing digits: pass2word stays one word that is no secret word.
  while (!s.empty() && s.back() >= '0' && s.back() <= '9') s.remove_suffix(1);
  return s;
}

bool sensitiveName(std::string_view n, const std::vector<std::string>& w) {
  // The rules go from the most specific to the broadest.
  if (secretKeyNames().count(n)) return true;
  for (const auto& word : w) {
    if (secretWords().count(word) || secretWords().count(trimDigits(word))) return true;
  }
  if (w.size() >= 2) {
    // A multi-word name ending in key (api_key, ssh-key); "key" alone is in the
    // secret names, while monkey or hotkey is one word and no secret.
    if (w.back() == "key") return true;
    if (isPrivateWord(w.back()) && !neutralPrivateQualifiers().count(w[w.size() - 2])) return true;
  }
  for (auto sub : kSecretSubstrings) {
    if (n.find(sub) != std::string_view::npos) return true;
  }
  for (auto suf : kSecretSuffixes) {
    if (n.ends_with(suf)) return true;
  }
  std::string_view t = trimDigits(n);
  // A bare "pass" is a secret word already; here it needs a known prefix.
  if (t.size() > 4 && t.ends_with("pass") && passPrefixes().count(t.substr(0, t.size() - 4))) return true;
  return false;
}

keyClass classifyKey(std::string_view name) {
  std::string n = normalize(name);
  // A name of separators only is no name.
  if (n.empty() || publicKeyNames().count(n)) return {};
  std::vector<std::string> w = segments(name);
  // Tested before the secret rules: token_type names a kind of token, although
  // "token" is a secret substring.
  if (w.size() >= 2 && w.back() == "type" && !typeSecretWords().count(w[w.size() - 2])) return {};
  if (!sensitiveName(n, w)) return {};
  // A single word is the secret itself, even one like "length".
  if (w.size() < 2) return {true, metaNone};
  if (isPrivateWord(w.back())) return {true, metaPrivate};
  auto it = metaKinds().find(w.back());
  return {true, it == metaKinds().end() ? metaNone : it->second};
}

bool keepsNumbers(std::string_view name) {
  // A number under private_key refers to a stored key pair and is no key
  // material; an id (session_id, keyId) is a reference, not a secret.
  if (normalize(name) == "privatekey") return true;
  std::vector<std::string> w = segments(name);
  return !w.empty() && w.back() == "id";
}

bool isFlagText(std::string_view v) {
  if (v.size() > 5 * 4) return false;  // no flag word lower-cases from that many bytes
  static const WordSet flags{"", "no", "on", "nil", "off", "yes", "none", "null", "true", "false"};
  return flags.count(toLowerUnicode(v)) > 0;
}

bool isIdentText(std::string_view v) {
  if (v.empty() || v.size() > 40) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '+' || c == '/' || c == '-';
  });
}

bool isScalarText(std::string_view v) {
  if (isFlagText(v)) return true;
  // Longer than any date, duration or number that is shown.
  if (v.size() > 40) return false;
  // "P" alone matches the duration pattern, but is a letter, not a duration.
  if (v != "P" && (RE2::FullMatch(v, datePattern()) || RE2::FullMatch(v, durationPattern()))) return true;
  // Digits and dots, with a sign only in front: versions like 1.2.3 pass;
  // exponents, blanks and thousands separators do not.
  bool digit = false;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c != '.' && !(i == 0 && (c == '+' || c == '-'))) {
      return false;
    }
  }
  return digit;
}

bool visible(metaKind kind, std::string_view v) {
  switch (kind) {
    case metaNone:
      return false;
    case metaAlgorithm:
      return isIdentText(v) || isScalarText(v);
    case metaPrivate:
      // Under a private key not even numbers or dates show: only flag words.
      return isFlagText(v);
    default:
      return isScalarText(v);
  }
}

bool containsFold(std::string_view text, std::string_view lowerWord) {
  if (lowerWord.empty()) return true;
  if (text.size() < lowerWord.size()) return false;
  const char first = lowerWord[0];
  // Only ASCII letters are folded: callers look for lower-case ASCII words.
  const char firstUpper = static_cast<char>(first - 32);
  for (size_t i = 0; i + lowerWord.size() <= text.size(); ++i) {
    char c = text[i];
    if (c != first && c != firstUpper) continue;
    size_t k = 1;
    while (k < lowerWord.size()) {
      char d = text[i + k];
      if (d >= 'A' && d <= 'Z') d = static_cast<char>(d + 32);
      if (d != lowerWord[k]) break;
      ++k;
    }
    if (k == lowerWord.size()) return true;
  }
  return false;
}

}  // namespace redact
