#include "velmora/endpoint.h"

#include <fmt/format.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>

#include "internal/core/text.h"

namespace velmora {

namespace {

constexpr std::string_view kAPIPath = "/api/current";
constexpr std::string_view kLegacyPath = "/websocket";
// Credentials in the URL are refused outright rather than used: the key and the
// user have their own flags, and a URL is shown in logs and errors.
constexpr const char* kUserInfoMessage =
    "Velmora URL must not contain user info (user:password@); pass the API key with --api-key and the user with "
    "--api-user";

// The code point at s[i], advancing i; an invalid byte reads as U+FFFD.
// Decoded by hand, independent of the process locale; bareHostRune refuses
// U+FFFD, so a broken byte never passes as part of a host.
uint32_t nextRune(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // The sequence length from the lead byte; 0x80-0xC1 and 0xF5-0xFF never start one.
  size_t n = c < 0x80                   ? 1
             : (c >= 0xC2 && c <= 0xDF) ? 2
             : (c >= 0xE0 && c <= 0xEF) ? 3
             : (c >= 0xF0 && c <= 0xF4) ? 4
                                        : 0;
  if (n == 0 || i + n > s.size()) {
    ++i;
    return n == 1 ? c : 0xFFFD;
  }
  uint32_t r = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    r = r << 6 | (b(i + k) & 0x3F);
  }
  // Two-byte overlong forms are already excluded by the lead byte; longer ones,
  // surrogates and values past U+10FFFF are not valid UTF-8 either.
  bool overlong = (n == 3 && r < 0x800) || (n == 4 && r < 0x10000);
  if (overlong || (r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) {
    ++i;
    return 0xFFFD;
  }
  i += n;
  return r;
}

// A UTF-8 character-class locale of its own, so that letters of any script
// are told apart whatever the process locale is; made once, kept for good.
locale_t utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

bool allBareHost(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (!bareHostRune(nextRune(s, i))) return false;
  }
  return true;
}

// The reason behind the configured text, quoted only up to its first character
// that cannot be part of a host name, so a path, query or password never shows.
core::Error quoted(std::string_view text, std::string_view reason) {
  return core::Error(core::Quote(hostPrefix(text)) + ": " + std::string(reason));
}

ParsedEndpoint parseBareHost(std::string_view text) {
  // Checked first: any later message would quote the text and could show the password.
  if (text.find('@') != std::string_view::npos) throw core::Error(kUserInfoMessage);
  // A delimiter means the text was meant as a URL; a bare host carries none of them.
  size_t d = text.find_first_of("/?#;\\");
  if (d != std::string_view::npos) {
    throw quoted(text.substr(0, d), fmt::format("a bare host cannot include a path, query or fragment; pass a full "
                                                "wss://host[:port]{} URL instead",
                                                kAPIPath));
  }
  std::string host, port = "443";
  if (auto hp = SplitHostPort(text)) {
    host = hp->host;
    port = hp->port;
  } else if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    // A bracketed IPv6 address without a port.
    host = std::string(text.substr(1, text.size() - 2));
  } else {
    // No port; an unbracketed IPv6 address also lands here (too many colons to split).
    host = std::string(text);
  }
  if (host.empty() || host.find_first_of("[]") != std::string::npos) throw quoted(text, "no host name");
  // A colon left in the host is only allowed as part of an IPv6 address.
  if (!allBareHost(host) || (host.find(':') != std::string::npos && !ValidIPv6(host))) {
    throw quoted(text, "not a host name or IPv6 address (write IPv6 as [addr]:port)");
  }
  uint16_t p = 0;
  try {
    p = parsePort(port);
  } catch (const core::Error& e) {
    // The port's reason keeps its own cause in the chain, behind the quoted host.
    throw core::Error(core::Quote(hostPrefix(text)) + ": " + e.message(), e);
  }
  ParsedEndpoint out;
  out.url.scheme = "wss";
  out.url.host = JoinHostPort(host, std::to_string(p));
  out.url.path = std::string(kAPIPath);
  return out;
}

ParsedEndpoint parseWss(std::string_view text, std::string_view afterScheme) {
  ParsedEndpoint out;
  URL& u = out.url;
  try {
    // The scheme is written anew in lower case, so WSS:// and wss:// parse alike.
    u = ParseURL("wss" + std::string(afterScheme));
  } catch (const URLError& e) {
    // With an "@" the fault may lie in the user info: name the rule, not a reason
    // that would point into the password.
    if (text.find('@') != std::string_view::npos) throw core::Error(kUserInfoMessage);
    throw core::Error("malformed URL: " + proxyParseReason(&e));
  }
  if (u.hasUser) throw core::Error(kUserInfoMessage);
  std::string hostname = u.Hostname();
  if (hostname.empty()) throw core::Error("the URL has no host");
  if (!allBareHost(hostname)) {
    throw core::Error("the host is not a host name or IPv6 address (it has characters that cannot be part of one)");
  }
  // The URL reader accepts "host:" as no port; an endpoint with a dangling colon is a typo.
  if (!u.host.empty() && u.host.back() == ':') throw core::Error("empty port after the host's colon");
  // An unbracketed IPv6 host cannot be told apart from a host and port.
  if (hostname.find(':') != std::string::npos && u.host[0] != '[') {
    throw core::Error("the host is not a host name or bracketed IPv6 address");
  }
  if (std::string port = u.Port(); !port.empty()) {
    // Written back in its canonical form (0443 becomes 443).
    u.host = JoinHostPort(hostname, std::to_string(parsePort(port)));
  }
  // "wss://nas/" and "wss://nas" both mean the standard path.
  while (!u.path.empty() && u.path.back() == '/') u.path.pop_back();
  if (u.path.empty()) {
    u.path = std::string(kAPIPath);
  } else if (u.path == kLegacyPath) {
    // The legacy path names the older protocol: the current one is used instead, and endpointURL warns once.
    u.path = std::string(kAPIPath);
    out.legacyPath = true;
  }
  return out;
}

}  // namespace

EndpointError::EndpointError(const core::Error& reason)
    : ErrorBase("invalid Velmora host or URL: " + reason.message(), reason) {}

ParsedEndpoint parseEndpoint(std::string_view endpoint) {
  std::string_view text = core::TrimSpace(endpoint);
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return parseBareHost(text);
  std::string_view scheme = text.substr(0, sep);
  std::string lower = core::ToLower(scheme);
  // Refused loudly: over ws:// the API key would cross the network in clear text.
  if (lower == "ws") {
    throw core::Error(
        "SECURITY ERROR: ws:// (unencrypted) connections are not allowed. Velmora will revoke API keys used over "
        "ws://. Use wss:// instead");
  }
  // A common slip (the web interface's address); the message shows the two accepted forms.
  if (lower == "http" || lower == "https") {
    throw core::Error(
        fmt::format("the {}:// scheme is not accepted; use the host name alone (for example "
                    "velmora.local) or a wss://host[:port] URL",
                    lower));
  }
  if (lower == "wss") return parseWss(text, text.substr(sep));
  // Only a text that looks like a scheme is quoted as one; anything else could be part of a secret.
  if (validScheme(scheme)) {
    throw core::Error(fmt::format("unsupported URL scheme {}: use the host name alone or a wss://host[:port] URL",
                                  core::Quote(scheme)));
  }
  throw core::Error("not a host name or a wss://host[:port] URL");
}

// Leaves out user info, query and fragment: any of them could carry a secret.
std::string logURL(const URL& url) { return url.scheme + "://" + url.host + url.EscapedPath(); }

bool bareHostRune(uint32_t r) {
  if (r < 0x80) {
    return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '.' || r == '-' ||
           r == '_' || r == ':' || r == '[' || r == ']' || r == '%';
  }
  if (r == 0xFFFD) return false;
  locale_t loc = utf8Locale();
  // Without a UTF-8 locale non-ASCII letters cannot be classified; they are let
  // through rather than refusing every international host name.
  if (loc == static_cast<locale_t>(nullptr)) return true;
  return iswalpha_l(static_cast<wint_t>(r), loc) || iswdigit_l(static_cast<wint_t>(r), loc);
}

std::string hostPrefix(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    if (!bareHostRune(nextRune(text, i))) return std::string(text.substr(0, start));
  }
  return std::string(text);
}

// The port is quoted only when it is short and made of digits and signs, so
// the quote cannot carry anything else that was typed.
core::Error badPort(std::string_view text) {
  size_t first = text.find_first_not_of("0123456789+-");
  if (text.size() <= 8 && first == std::string_view::npos) return core::Error("bad port " + core::Quote(text));
  return core::Error("bad port: not a number");
}

uint16_t parsePort(std::string_view text) {
  // At most five digits, so stoi below can neither overflow nor throw.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    throw badPort(text);
  }
  int v = std::stoi(std::string(text));
  if (v < 1 || v > 65535) throw badPort(text);
  return static_cast<uint16_t>(v);
}

bool validScheme(std::string_view s) {
  if (s.empty() || s.size() > 16) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '.' && c != '-') return false;
  }
  return true;
}

// Tells an unbracketed IPv6 proxy host (http://fe80::1:3128) from a bad port,
// which is how the URL reader reports it. The user info is cut off first, as a
// password may hold colons.
bool hasExtraColon(std::string_view text) {
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view rest = text.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest[0] == '[') return false;
  return std::count(rest.begin(), rest.end(), ':') > 1;
}

std::string proxyParseReason(const URLError* err) {
  if (err == nullptr) return "no host name";
  switch (err->kind()) {
    case URLErrorKind::kInvalidUserinfo:
      return "invalid user info: percent-encode special characters in the user name and password (for example @ as "
             "%40)";
    case URLErrorKind::kMissingBracket:
      return "unterminated [ in the host (an IPv6 address needs a closing ])";
    case URLErrorKind::kInvalidPort:
      return "the port is not a number";
    case URLErrorKind::kInvalidEscape:
      return "invalid percent-escape (a % must be followed by two hex digits; write a literal % as %25)";
    case URLErrorKind::kInvalidHostChar:
      return "invalid character in the host name";
    case URLErrorKind::kControlCharacter:
      return "invalid control character";
    case URLErrorKind::kFirstSegmentColon:
      return "the URL must look like scheme://host:port";
    // A leading colon: the generic text below says what was expected.
    case URLErrorKind::kMissingScheme:
      break;
  }
  return "not a valid URL; expected scheme://[user:password@]host[:port]";
}

}  // namespace velmora
