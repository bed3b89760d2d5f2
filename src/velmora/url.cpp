#include "velmora/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace velmora {

namespace {

// The components of a URL, each with its own rules for what must be escaped.
enum class Mode { kPath, kHost, kZone, kUserPassword, kFragment };

// The texts name only the kind of fault: a message that quoted the URL could show its password.
const char* kindText(URLErrorKind kind) {
  switch (kind) {
    case URLErrorKind::kControlCharacter:
      return "invalid control character in URL";
    case URLErrorKind::kMissingScheme:
      return "missing protocol scheme";
    case URLErrorKind::kFirstSegmentColon:
      return "first path segment in URL cannot contain colon";
    case URLErrorKind::kInvalidUserinfo:
      return "invalid userinfo";
    case URLErrorKind::kMissingBracket:
      return "missing ']' in host";
    case URLErrorKind::kInvalidPort:
      return "invalid port after host";
    case URLErrorKind::kInvalidEscape:
      return "invalid URL escape";
    case URLErrorKind::kInvalidHostChar:
      return "invalid character in host name";
  }
  return "invalid URL";
}

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The sub-delimiters a URL may hold unescaped in its host and userinfo.
bool isSubDelim(unsigned char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Whether c must be written as %XX in the given component. Unreserved characters
// never are; a host also keeps its sub-delimiters and the colon and brackets
// of an IPv6 literal.
bool shouldEscape(unsigned char c, Mode mode) {
  if (isAlnum(c)) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    if (isSubDelim(c)) return false;
    switch (c) {
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // Reserved characters are escaped only where they would end the component: "?" in
      // a path, "@", "/", "?" and ":" in user info; a fragment keeps them all.
      switch (mode) {
        case Mode::kPath:
          return c == '?';
        case Mode::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kFragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

// Decodes the %XX escapes of one component, refusing what it may not hold;
// a faulty escape is an error, never copied through.
std::string unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) throw URLError(URLErrorKind::kInvalidEscape);
      int v = unhex(s[i + 1]) << 4 | unhex(s[i + 2]);
      // In a host, escapes stand only for non-ASCII bytes, or %25 in a zone.
      if (mode == Mode::kHost && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        throw URLError(URLErrorKind::kInvalidEscape);
      }
      // A zone may escape any character a host may hold, and a space.
      if (mode == Mode::kZone && s.substr(i, 3) != "%25" && v != ' ' &&
          shouldEscape(static_cast<unsigned char>(v), Mode::kHost)) {
        throw URLError(URLErrorKind::kInvalidEscape);
      }
      out += static_cast<char>(v);
      i += 3;
      continue;
    }
    // A raw ASCII character that a host may not hold; non-ASCII bytes pass for international names.
    if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && shouldEscape(c, mode)) {
      throw URLError(URLErrorKind::kInvalidHostChar);
    }
    out += static_cast<char>(c);
    ++i;
  }
  return out;
}

// The inverse for String() and EscapedPath(). A host keeps its ASCII as it is
// (it was validated on the way in) and escapes only "%" and non-ASCII bytes.
std::string escape(std::string_view s, Mode mode) {
  static const char kHexDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (shouldEscape(c, mode) && !(mode == Mode::kHost && c < 0x80 && c != '%')) {
      out += '%';
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Empty, or ":" and digits; a bare ":" passes, so "host:" reads as a host
// without a port (the endpoint check refuses it with its own text).
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The characters user info may hold unescaped. "%" is allowed as the start of
// an escape (checked when decoded), "@" because the host starts after the last one.
bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (isAlnum(c) || isSubDelim(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// The host of an authority, port included, with its escapes decoded.
// A bracketed IPv6 literal may be followed only by ":port".
std::string parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t end = host.rfind(']');
    if (end == std::string_view::npos) throw URLError(URLErrorKind::kMissingBracket);
    if (!validOptionalPort(host.substr(end + 1))) throw URLError(URLErrorKind::kInvalidPort);
    // An IPv6 zone (fe80::1%25eth0) has an escaping of its own.
    size_t zone = host.substr(0, end).find("%25");
    if (zone != std::string_view::npos) {
      return unescape(host.substr(0, zone), Mode::kHost) + unescape(host.substr(zone, end - zone), Mode::kZone) +
             unescape(host.substr(end), Mode::kHost);
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    // Unbracketed, everything after the last colon is the port: an IPv6 address
    // written without brackets fails here, as an invalid port.
    if (!validOptionalPort(host.substr(colon))) throw URLError(URLErrorKind::kInvalidPort);
  }
  return unescape(host, Mode::kHost);
}

void parseAuthority(std::string_view authority, URL& u) {
  // Split at the last "@", so one left unescaped in a password still ends up in the password.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) {
    u.host = parseHost(authority);
    return;
  }
  u.host = parseHost(authority.substr(at + 1));
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) throw URLError(URLErrorKind::kInvalidUserinfo);
  u.hasUser = true;
  // The user name ends at the first colon; the password may hold more.
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) {
    u.username = unescape(userinfo, Mode::kUserPassword);
  } else {
    u.username = unescape(userinfo.substr(0, colon), Mode::kUserPassword);
    u.password = unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    u.hasPassword = true;
  }
}

// The scheme before the first ":", when the text starts with one.
// A scheme is a letter followed by letters, digits, "+", "-" or "."; a text
// that starts otherwise has none and is read as a path.
std::string_view getScheme(std::string_view text, std::string_view& rest) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) throw URLError(URLErrorKind::kMissingScheme);
      rest = text.substr(i + 1);
      return text.substr(0, i);
    }
    break;
  }
  rest = text;
  return {};
}

// Strict dotted-quad IPv4: four numbers of at most three digits, each at most
// 255 and without a leading zero (which some readers take as octal).
std::optional<std::array<uint8_t, 4>> parseIPv4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
    size_t start = i;
    int v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) v = v * 10 + (s[i++] - '0');
    if (i == start || v > 255 || (i - start > 1 && s[start] == '0')) return std::nullopt;
    out[part] = static_cast<uint8_t>(v);
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

}  // namespace

URLError::URLError(URLErrorKind kind) : ErrorBase(kindText(kind)), kind_(kind) {}

URL ParseURL(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) throw URLError(URLErrorKind::kControlCharacter);
  }
  URL u;
  std::string_view frag;
  // The fragment is cut off first: a "#" ends the URL proper, whatever comes before.
  if (size_t hash = text.find('#'); hash != std::string_view::npos) {
    frag = text.substr(hash + 1);
    text = text.substr(0, hash);
  }
  std::string_view rest;
  u.scheme = std::string(getScheme(text, rest));
  for (char& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A lone trailing "?" is kept, so the URL is written back as it was given.
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      // scheme:rest without "//"; a host:port given without a scheme parses this way too.
      u.opaque = std::string(rest);
      if (!frag.empty()) u.fragment = unescape(frag, Mode::kFragment);
      return u;
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    // Without a scheme, a colon in the first segment would be mistaken for one.
    if (segment.find(':') != std::string_view::npos) throw URLError(URLErrorKind::kFirstSegmentColon);
  }
  // An authority follows "//"; without a scheme, "///" starts a path instead.
  if (rest.substr(0, 2) == "//" && (!u.scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    parseAuthority(authority, u);
  }
  u.path = unescape(rest, Mode::kPath);
  if (!frag.empty()) u.fragment = unescape(frag, Mode::kFragment);
  return u;
}

std::string URL::Hostname() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  // Only digits after the last colon are a port, so an IPv6 literal is not cut apart.
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) h = h.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) return std::string(h.substr(colon + 1));
  return {};
}

std::string URL::EscapedPath() const { return escape(path, Mode::kPath); }

std::string URL::RequestURI() const {
  std::string out = opaque.empty() ? EscapedPath() : opaque;
  // An HTTP request line needs a path; an empty one is the root.
  if (out.empty()) out = "/";
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  return out;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || hasUser) {
      out += "//";
      if (hasUser) {
        out += escape(username, Mode::kUserPassword);
        if (hasPassword) out += ":" + escape(password, Mode::kUserPassword);
        out += "@";
      }
      out += escape(host, Mode::kHost);
    }
    std::string p = EscapedPath();
    // A relative path after a host needs its slash, or it would merge with the host.
    if (!p.empty() && p[0] != '/' && !host.empty()) out += "/";
    out += p;
  }
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  if (!fragment.empty()) out += "#" + escape(fragment, Mode::kFragment);
  return out;
}

std::optional<HostPort> SplitHostPort(std::string_view hp) {
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return std::nullopt;
  size_t j = 0, k = 0;
  std::string_view host;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    // The closing bracket must come right before the port's colon.
    if (end == std::string_view::npos || end + 1 != i) return std::nullopt;
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    // Unbracketed, the host may hold no colon of its own: that is an IPv6 address without brackets.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  // A stray bracket anywhere else makes the text neither form.
  if (hp.substr(j).find('[') != std::string_view::npos) return std::nullopt;
  if (hp.substr(k).find(']') != std::string_view::npos) return std::nullopt;
  return HostPort{std::string(host), std::string(hp.substr(i + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

bool IPAddress::IsLoopback() const {
  static constexpr std::array<uint8_t, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // IPv4 is held in its mapped form: all of 127.0.0.0/8 is loopback, for IPv6 only ::1.
  bool mapped = std::all_of(bytes.begin(), bytes.begin() + 10, [](uint8_t b) { return b == 0; }) && bytes[10] == 0xff &&
                bytes[11] == 0xff;
  if (mapped) return bytes[12] == 127;
  return bytes == kV6Loopback;
}

std::optional<IPAddress> ParseIP(std::string_view text) {
  IPAddress ip;
  if (auto v4 = parseIPv4(text)) {
    // IPv4 is held as ::ffff:a.b.c.d, so one 16-byte form serves comparisons and ranges.
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(ip.bytes.data() + 12, v4->data(), 4);
    ip.v4 = true;
    return ip;
  }
  // 45 characters is the longest IPv6 text (with an embedded IPv4 address); the
  // copy below is only for inet_pton's terminated string, which refuses zones.
  if (text.find(':') == std::string_view::npos || text.size() > 45) return std::nullopt;
  std::string s(text);
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) != 1) return std::nullopt;
  return ip;
}

std::optional<CIDR> ParseCIDR(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIP(text.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string_view bits = text.substr(slash + 1);
  if (bits.empty() || bits.size() > 3) return std::nullopt;
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  // A prefix length with a leading zero is refused, as in an address.
  if (bits.size() > 1 && bits[0] == '0') return std::nullopt;
  bool v4 = text.substr(0, slash).find(':') == std::string_view::npos;
  if (n > (v4 ? 32 : 128)) return std::nullopt;
  // An IPv4 prefix counts from the start of the mapped form, behind its 96-bit ::ffff: prefix.
  return CIDR{*ip, v4 ? n + 96 : n};
}

bool CIDR::Contains(const IPAddress& ip) const {
  for (int i = 0; i < 16; ++i) {
    // The prefix's bits that fall in byte i; the rest of the address is free.
    int bits = std::min(8, std::max(0, prefix - i * 8));
    if (bits == 0) break;
    uint8_t mask = static_cast<uint8_t>(0xff << (8 - bits));
    if ((base.bytes[i] & mask) != (ip.bytes[i] & mask)) return false;
  }
  return true;
}

// An IPv6 address, zone allowed: the address itself must be IPv6 text, not
// a dotted IPv4 one, and a zone after "%" must not be empty.
bool ValidIPv6(std::string_view text) {
  size_t pct = text.find('%');
  std::string_view addr = text.substr(0, pct);
  if (pct != std::string_view::npos && pct + 1 == text.size()) return false;  // empty zone
  auto ip = ParseIP(addr);
  return ip && !ip->v4 && addr.find(':') != std::string_view::npos;
}

}  // namespace velmora
