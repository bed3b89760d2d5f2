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
constexpr const char* kUserInfoMessage =
    "Velmora URL must not contain user info (user:password@); pass the API key with --api-key and the user with "
    "--api-user";

// The code point at s[i], advancing i; an invalid byte reads as U+FFFD.
uint32_t nextRune(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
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
  bool overlong = (n == 3 && r < 0x800) || (n == 4 && r < 0x10000);
  if (overlong || (r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) {
    ++i;
    return 0xFFFD;
  }
  i += n;
  return r;
}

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

core::Error quoted(std::string_view text, std::string_view reason) {
  return core::Error(core::Quote(hostPrefix(text)) + ": " + std::string(reason));
}

ParsedEndpoint parseBareHost(std::string_view text) {
  if (text.find('@') != std::string_view::npos) throw core::Error(kUserInfoMessage);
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
    host = std::string(text.substr(1, text.size() - 2));
  } else {
    host = std::string(text);
  }
  if (host.empty() || host.find_first_of("[]") != std::string::npos) throw quoted(text, "no host name");
  if (!allBareHost(host) || (host.find(':') != std::string::npos && !ValidIPv6(host))) {
    throw quoted(text, "not a host name or IPv6 address (write IPv6 as [addr]:port)");
  }
  uint16_t p = 0;
  try {
    p = parsePort(port);
  } catch (const core::Error& e) {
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
    u = ParseURL("wss" + std::string(afterScheme));
  } catch (const URLError& e) {
    if (text.find('@') != std::string_view::npos) throw core::Error(kUserInfoMessage);
    throw core::Error("malformed URL: " + proxyParseReason(&e));
  }
  if (u.hasUser) throw core::Error(kUserInfoMessage);
  std::string hostname = u.Hostname();
  if (hostname.empty()) throw core::Error("the URL has no host");
  if (!allBareHost(hostname)) {
    throw core::Error("the host is not a host name or IPv6 address (it has characters that cannot be part of one)");
  }
  if (!u.host.empty() && u.host.back() == ':') throw core::Error("empty port after the host's colon");
  if (hostname.find(':') != std::string::npos && u.host[0] != '[') {
    throw core::Error("the host is not a host name or bracketed IPv6 address");
  }
  if (std::string port = u.Port(); !port.empty()) {
    u.host = JoinHostPort(hostname, std::to_string(parsePort(port)));
  }
  while (!u.path.empty() && u.path.back() == '/') u.path.pop_back();
  if (u.path.empty()) {
    u.path = std::string(kAPIPath);
  } else if (u.path == kLegacyPath) {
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
  if (lower == "ws") {
    throw core::Error(
        "SECURITY ERROR: ws:// (unencrypted) connections are not allowed. Velmora will revoke API keys used over "
        "ws://. Use wss:// instead");
  }
  if (lower == "http" || lower == "https") {
    throw core::Error(
        fmt::format("the {}:// scheme is not accepted; use the host name alone (for example "
                    "velmora.local) or a wss://host[:port] URL",
                    lower));
  }
  if (lower == "wss") return parseWss(text, text.substr(sep));
  if (validScheme(scheme)) {
    throw core::Error(fmt::format("unsupported URL scheme {}: use the host name alone or a wss://host[:port] URL",
                                  core::Quote(scheme)));
  }
  throw core::Error("not a host name or a wss://host[:port] URL");
}

std::string logURL(const URL& url) { return url.scheme + "://" + url.host + url.EscapedPath(); }

bool bareHostRune(uint32_t r) {
  if (r < 0x80) {
    return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '.' || r == '-' ||
           r == '_' || r == ':' || r == '[' || r == ']' || r == '%';
  }
  if (r == 0xFFFD) return false;
  locale_t loc = utf8Locale();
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

core::Error badPort(std::string_view text) {
  size_t first = text.find_first_not_of("0123456789+-");
  if (text.size() <= 8 && first == std::string_view::npos) return core::Error("bad port " + core::Quote(text));
  return core::Error("bad port: not a number");
}

uint16_t parsePort(std::string_view text) {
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
    case URLErrorKind::kMissingScheme:
      break;
  }
  return "not a valid URL; expected scheme://[user:password@]host[:port]";
}

}  // namespace velmora
