#include "velmora/proxy.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "internal/core/text.h"
#include "velmora/endpoint.h"

namespace velmora {

namespace {

// "none" in any case is the explicit opt-out of a proxy.
bool equalFoldNone(std::string_view s) { return core::ToLower(s) == "none"; }

// One NO_PROXY entry.
struct Exemption {
  enum class Kind { kCIDR, kIP, kDomain } kind;
  CIDR cidr;
  IPAddress ip;
  std::string domain;  // with a leading "."
  // "example.com" covers the host itself and its subdomains; ".example.com" only the subdomains.
  bool matchHost = false;
  std::string port;
};

// Splits NO_PROXY into its entries; *all is set by a "*" entry.
std::vector<Exemption> parseNoProxy(std::string_view list, bool* all) {
  std::vector<Exemption> out;
  *all = false;
  size_t start = 0;
  // <= so that the last entry, after the last comma, is read too; start then moves past the end.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string_view raw = list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    start = comma == std::string_view::npos ? list.size() + 1 : comma + 1;
    std::string p = core::ToLower(core::TrimSpace(raw));
    if (p.empty()) continue;
    if (p == "*") {
      // "*" sends everything direct: the other entries no longer matter.
      *all = true;
      return {};
    }
    // A range applies to every port.
    if (auto cidr = ParseCIDR(p)) {
      Exemption e{Exemption::Kind::kCIDR, *cidr, {}, {}, false, {}};
      out.push_back(e);
      continue;
    }
    std::string host = p, port;
    if (auto hp = SplitHostPort(p)) {
      // ":port" alone names no host and is skipped.
      if (hp->host.empty()) continue;
      host = hp->host;
      port = hp->port;
    }
    if (auto ip = ParseIP(host)) {
      out.push_back(Exemption{Exemption::Kind::kIP, {}, *ip, {}, false, port});
      continue;
    }
    if (host.empty()) continue;
    // "*.example.com" means what ".example.com" does: the subdomains only.
    if (host.rfind("*.", 0) == 0) host = host.substr(1);
    bool matchHost = false;
    if (host[0] != '.') {
      matchHost = true;
      host = "." + host;
    }
    out.push_back(Exemption{Exemption::Kind::kDomain, {}, {}, host, matchHost, port});
  }
  return out;
}

// A proxy port: every character an ASCII digit and the number 1-65535, so
// leading zeros are allowed (040407 is 40407). The value is capped while it
// is read, so a long run of digits cannot overflow; nullopt otherwise.
std::optional<uint16_t> proxyPort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = std::min<uint32_t>(v * 10 + static_cast<uint32_t>(c - '0'), 65536);
  }
  if (v < 1 || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string processEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v != nullptr ? std::string(v) : std::string();
}

std::string ProxyChoice::String() const { return url.scheme + "://" + (url.hasUser ? "redacted@" : "") + url.host; }

std::pair<std::string, std::string> getenvAny(const EnvLookup& env, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    std::string v(core::TrimSpace(env(name)));
    if (!v.empty()) return {v, name};
  }
  return {};
}

bool bypassProxy(const URL& endpoint, const EnvLookup& env) {
  // Host names compare without case; an entry with a port needs the endpoint's (443 when none is given).
  std::string host = core::ToLower(endpoint.Hostname());
  std::string port = endpoint.Port();
  if (port.empty()) port = "443";
  // A proxy cannot reach this machine's own loopback, so loopback hosts always go direct.
  if (host == "localhost") return true;
  auto ip = ParseIP(host);
  if (ip && ip->IsLoopback()) return true;
  bool all = false;
  auto exemptions = parseNoProxy(getenvAny(env, {"NO_PROXY", "no_proxy"}).first, &all);
  if (all) return true;
  for (const auto& e : exemptions) {
    switch (e.kind) {
      case Exemption::Kind::kCIDR:
        if (ip && e.cidr.Contains(*ip)) return true;
        break;
      case Exemption::Kind::kIP:
        if (ip && e.ip == *ip && (e.port.empty() || e.port == port)) return true;
        break;
      case Exemption::Kind::kDomain:
        if ((endsWith(host, e.domain) || (e.matchHost && host == e.domain.substr(1))) &&
            (e.port.empty() || e.port == port)) {
          return true;
        }
        break;
    }
  }
  return false;
}

std::optional<ProxyChoice> proxyFor(const URL& endpoint, std::string_view flag, const EnvLookup& env) {
  // The first of --proxy, VELMORA_PROXY, HTTPS_PROXY (the connection is TLS, so
  // the HTTPS variable applies, never HTTP_PROXY) and ALL_PROXY wins.
  std::string value(flag), source = "--proxy";
  if (value.empty()) std::tie(value, source) = getenvAny(env, {"VELMORA_PROXY"});
  // Only the program's own settings know "none"; in the shared variables it would be a host name.
  if (equalFoldNone(value)) return std::nullopt;
  if (value.empty()) std::tie(value, source) = getenvAny(env, {"HTTPS_PROXY", "https_proxy"});
  if (value.empty()) std::tie(value, source) = getenvAny(env, {"ALL_PROXY", "all_proxy"});
  // NO_PROXY applies to --proxy as well; a bypassed endpoint is not refused for a bad proxy value.
  if (value.empty() || bypassProxy(endpoint, env)) return std::nullopt;
  // "none" in HTTPS_PROXY or ALL_PROXY would be taken for a host called none by
  // other programs; saying so beats a silent difference in behaviour.
  if (equalFoldNone(value)) {
    throw core::Error(
        fmt::format("{}={} is not an opt-out: it would name a proxy host called {}. To connect without a proxy, set "
                    "VELMORA_PROXY=none (or pass --proxy none); otherwise unset {}",
                    source, value, core::Quote(value), source));
  }
  // host:port alone is an HTTP proxy, as other programs read these variables.
  if (value.find("://") == std::string::npos) value = "http://" + value;
  // From here no message quotes the value: it may hold the proxy's password.
  const std::string unbracketed =
      fmt::format("invalid proxy URL in {}: the host is not a host name or bracketed IPv6 address", source);
  URL u;
  try {
    u = ParseURL(value);
  } catch (const URLError& e) {
    // The URL reader reports an unbracketed IPv6 host as a bad port; say what is really wrong.
    if (e.kind() == URLErrorKind::kInvalidPort && hasExtraColon(value)) throw core::Error(unbracketed);
    throw core::Error(fmt::format("invalid proxy URL in {}: {}", source, proxyParseReason(&e)));
  }
  std::string hostname = u.Hostname();
  if (hostname.find(':') != std::string::npos && (u.host.empty() || u.host[0] != '[')) {
    throw core::Error(unbracketed);
  }
  if (hostname.empty())
    throw core::Error(fmt::format("invalid proxy URL in {}: {}", source, proxyParseReason(nullptr)));
  const std::string schemes = "use http://, socks5:// or socks5h://";
  if (u.scheme == "http" || u.scheme == "socks5" || u.scheme == "socks5h") {
    // The usual ports of each kind. The host is written back with its port, so
    // the dial and the log line always show the one used.
    uint16_t port = u.scheme == "http" ? 80 : 1080;
    if (std::string p = u.Port(); !p.empty()) {
      std::optional<uint16_t> given = proxyPort(p);
      if (!given) throw core::Error(fmt::format("invalid proxy port in {}: the port must be 1-65535", source));
      port = *given;
    }
    u.host = JoinHostPort(hostname, std::to_string(port));
    return ProxyChoice{u, source};
  }
  // TLS to the proxy itself is not offered; it gets its own message, as a likely mix-up.
  if (u.scheme == "https") throw core::Error(fmt::format("unsupported proxy scheme https in {}: {}", source, schemes));
  if (validScheme(u.scheme)) {
    throw core::Error(fmt::format("unsupported proxy scheme {} in {}: {}", core::Quote(u.scheme), source, schemes));
  }
  throw core::Error(fmt::format("unsupported proxy scheme in {}: {}", source, schemes));
}

// The dial error crosses from the I/O thread as text; the reply is found again
// by the exact wording socksConnect uses, "proxy: SOCKS5 proxy at ADDR failed
// to connect: REPLY", anywhere in the chain's message.
std::optional<std::string> socksReplyFailure(const core::Error& dialError) {
  static constexpr std::string_view kPrefix = "proxy: SOCKS5 proxy at ";
  static constexpr std::string_view kMiddle = " failed to connect: ";
  std::string_view s = dialError.message();
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  for (size_t pos = s.find(kPrefix); pos != std::string_view::npos; pos = s.find(kPrefix, pos + 1)) {
    size_t k = pos + kPrefix.size();
    size_t start = k;
    while (k < s.size() && !isSpace(s[k])) ++k;
    if (k == start || s.substr(k, kMiddle.size()) != kMiddle) continue;
    std::string_view rest = s.substr(k + kMiddle.size());
    // The reply text is the whole rest of a single line; anything else is not this error.
    if (rest.empty() || rest.find('\n') != std::string_view::npos) continue;
    return std::string(rest);
  }
  return std::nullopt;
}

// The reply codes of RFC 1928.
std::string socksReplyText(int code) {
  switch (code) {
    case 1:
      return "general failure";
    case 2:
      return "connection forbidden";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown error";
  }
}

core::Error socksReplyError(const ProxyChoice& choice, const URL& endpoint, std::string_view reply) {
  // The advice names the host and port the proxy was asked for.
  std::string target = endpoint.Port().empty() ? JoinHostPort(endpoint.Hostname(), "443") : endpoint.host;
  std::string why;
  if (reply == "connection forbidden") {
    why = fmt::format(
        "the proxy is reachable but its rules do not allow connections to the Velmora host {}. Check the proxy's "
        "access rules (or VPN ACLs) for that host and port",
        target);
  } else if (reply == "command not supported" || reply == "address type not supported") {
    why = fmt::format(
        "the proxy is reachable but does not support connecting to the Velmora host {} this way. Check that it is a "
        "SOCKS5 proxy that allows outbound TCP connections; with an IPv6 address, try a host name or IPv4 address",
        target);
  } else {
    why = fmt::format(
        "the proxy is reachable but could not connect to the Velmora host {} through it. Check the Velmora host "
        "address and port, that the Velmora system is up, and that the proxy's network (for example a VPN) can "
        "route to it",
        target);
  }
  return core::Error(fmt::format("connecting via proxy {} from {}: {} (SOCKS5 proxy reply: {})", choice.String(),
                                 choice.source, why, reply));
}

}  // namespace velmora
