// Command-line argument rules: which long options carry secrets, how one
// argument is hidden with its quoting kept, and the table of programs that
// take secrets in their own ways (mysql's -p, smbclient's user%password,
// curl's user:password, ipmitool's -P, sshpass's option clusters).
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "redact/internal.h"

namespace redact {

namespace {

constexpr std::string_view kQuoteIdiom = "'\\''";  // ' \ ' ' reopens a single-quoted string

// As the first word of a multi-word option they make it a switch that takes
// no secret (--no-password, --ask-pass).
const std::unordered_set<std::string_view>& negationWords() {
  static const std::unordered_set<std::string_view> s{"no", "ask", "skip", "without", "disable"};
  return s;
}

// As the last word they name where the secret comes from, not the secret
// (--password-file, --passphrase-fd).
const std::unordered_set<std::string_view>& valuelessOptionWords() {
  static const std::unordered_set<std::string_view> s{"file", "path", "stdin", "prompt", "fd", "env", "command", "cmd"};
  return s;
}

// Programs of one family share one row; the table maps each base name to it.
const std::unordered_map<std::string_view, const cliProgram*>& cliPrograms() {
  static const cliProgram sshpass{{}, {}, 0, true};
  static const cliProgram mysql{{}, {"-p"}, 0, false};
  static const cliProgram smb{{"-U", "--user"}, {"--user=", "-U"}, '%', false};
  static const cliProgram curl{
      {"-u", "-U", "--user", "--proxy-user"}, {"--user=", "--proxy-user=", "-u", "-U"}, ':', false};
  static const cliProgram ipmitool{{"-P"}, {"-P"}, 0, false};
  static const std::unordered_map<std::string_view, const cliProgram*> m{
      {"sshpass", &sshpass},    {"mysql", &mysql},         {"mysqldump", &mysql}, {"mysqladmin", &mysql},
      {"mysqlimport", &mysql},  {"mysqlcheck", &mysql},    {"mysqlshow", &mysql}, {"mariadb", &mysql},
      {"mariadb-dump", &mysql}, {"mariadb-admin", &mysql}, {"smbclient", &smb},   {"rpcclient", &smb},
      {"smbcacls", &smb},       {"smbcquotas", &smb},      {"smbget", &smb},      {"smbtree", &smb},
      {"curl", &curl},          {"ipmitool", &ipmitool},
  };
  return m;
}

bool hiddenOrVisible(std::string_view inside, metaKind kind) { return inside == kRedacted || visible(kind, inside); }

}  // namespace

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

const cliProgram* findCliProgram(std::string_view baseName) {
  auto it = cliPrograms().find(baseName);
  return it == cliPrograms().end() ? nullptr : it->second;
}

keyClass optionSecret(std::string_view name, bool attached) {
  std::vector<std::string> w = segments(name);
  if (w.size() >= 2) {
    // A value glued on with '=' is a value even after a negation word: it is
    // hidden (--no-password=x).
    if (!attached && negationWords().count(w.front())) return {};
    if (valuelessOptionWords().count(w.back())) return {};
  }
  return classifyKey(name);
}

std::string_view quoteToken(std::string_view text) {
  if (text.size() > 3 && text.starts_with(kQuoteIdiom)) return kQuoteIdiom;
  if (!text.empty() && isQuote(text[0])) return text.substr(0, 1);
  // An escaped quote, as in JSON-escaped text; an even run of backslashes
  // escapes itself, not the quote.
  size_t n = 0;
  while (n < text.size() && text[n] == '\\') ++n;
  if (n % 2 == 1 && n < text.size() && isQuote(text[n])) return text.substr(0, n + 1);
  return {};
}

std::string secretArg(std::string_view arg, char sep, metaKind kind) {
  if (arg.empty()) return std::string(arg);
  const char q = isQuote(arg[0]) ? arg[0] : 0;
  const std::string redacted(kRedacted);
  if (sep == 0) {
    // The whole argument is the secret. Its quoting stays, so the command still
    // reads as written; only what lies inside is replaced.
    if (arg.size() >= 8 && arg.starts_with(kQuoteIdiom) && arg.ends_with(kQuoteIdiom)) {
      if (arg.size() == 8 || hiddenOrVisible(arg.substr(4, arg.size() - 8), kind)) return std::string(arg);
      return std::string(kQuoteIdiom) + redacted + std::string(kQuoteIdiom);
    }
    if (q != 0 && arg.size() >= 2 && arg.back() == q) {
      if (arg.size() == 2 || hiddenOrVisible(arg.substr(1, arg.size() - 2), kind)) return std::string(arg);
      return q + redacted + q;
    }
    // Opened and never closed, as in a cut text: the value runs on.
    if (q != 0) return q + redacted;
    if (hiddenOrVisible(arg, kind)) return std::string(arg);
    return redacted;
  }

  // With a separator the part before it is a user name and stays; without
  // one the argument is a user name alone. visible() is not asked: what
  // follows user% or user: is always a password.
  size_t at = arg.find(sep);
  if (at == std::string_view::npos) return std::string(arg);
  std::string_view prefix = arg.substr(0, at + 1);
  std::string_view rest = arg.substr(at + 1);
  std::string_view secret = rest;
  std::string_view opening;
  std::string_view closing;
  if (arg.starts_with(kQuoteIdiom) && rest.size() > 3 && rest.ends_with(kQuoteIdiom)) {
    secret = rest.substr(0, rest.size() - 4);
    closing = kQuoteIdiom;
  } else if (q != 0 && !rest.empty() && rest.back() == q) {
    // Quotes around the whole argument: the closing one ends rest.
    secret = rest.substr(0, rest.size() - 1);
    closing = rest.substr(rest.size() - 1);
  } else if (std::string_view t = quoteToken(rest); !t.empty() && rest.size() >= 2 * t.size() && rest.ends_with(t)) {
    // Quotes around the password alone.
    secret = rest.substr(t.size(), rest.size() - 2 * t.size());
    opening = t;
    closing = t;
  }
  if (secret.empty() || secret == kRedacted) return std::string(arg);
  std::string out;
  out.reserve(prefix.size() + opening.size() + kRedacted.size() + closing.size());
  out.append(prefix).append(opening).append(kRedacted).append(closing);
  return out;
}

sshpassCode sshpassOption(std::string_view arg) {
  // Not one of sshpass's short options: its options have ended, and this is
  // the command it runs.
  if (arg.size() < 2 || arg[0] != '-' || arg.starts_with("--")) return {0, 0};
  // Options cluster (-ep): letters without a value are skipped until one that
  // takes a value decides, as a getopt-style reader does.
  for (size_t i = 1; i < arg.size(); ++i) {
    char c = arg[i];
    bool last = i + 1 == arg.size();
    if (c == 'p') return last ? sshpassCode{4, 0} : sshpassCode{5, i + 1};
    if (c == 'f' || c == 'd' || c == 'P') return {last ? 2 : 3, 0};
    if (!isLetter(c)) return {1, 0};
  }
  return {1, 0};
}

std::string attachedSecret(const cliProgram& program, std::string_view arg) {
  for (std::string_view prefix : program.attached) {
    // The prefix alone (-p) carries no value: mysql then prompts.
    if (arg.size() > prefix.size() && arg.starts_with(prefix)) {
      return std::string(prefix) + secretArg(arg.substr(prefix.size()), program.sep, metaNone);
    }
  }
  return std::string(arg);
}

bool looksLikeFlag(std::string_view arg) {
  // '-' alone (standard input) and short options like -v are never a value.
  return arg == "-" || arg.starts_with("--") || (arg.size() == 2 && arg[0] == '-' && isLetter(arg[1]));
}

}  // namespace redact
