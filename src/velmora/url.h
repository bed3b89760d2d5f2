// URL and address parsing for the endpoint and proxy checks: a URL reader
// with the usual rules for scheme, user info, host, port, path, query and
// fragment whose failures are told apart by kind (never by a message that
// would repeat the URL and its user info), host:port splitting, and IP
// address and CIDR parsing. Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/errors.h"

namespace velmora {

enum class URLErrorKind {
  kControlCharacter,   // a byte below 0x20 or 0x7f
  kMissingScheme,      // ":" at the very start
  kFirstSegmentColon,  // no scheme and a colon in the first path segment
  kInvalidUserinfo,    // user info with a character that must be escaped
  kMissingBracket,     // "[" in the host without its "]"
  kInvalidPort,        // a port that is not a number
  kInvalidEscape,      // "%" not followed by two hex digits (or an escaped ASCII byte in a host)
  kInvalidHostChar,    // a character that cannot be in a host name
};

// A URL that could not be parsed. The text names only the kind of failure.
class URLError : public core::ErrorBase<URLError> {
 public:
  explicit URLError(URLErrorKind kind);
  URLErrorKind kind() const { return kind_; }

 private:
  URLErrorKind kind_;
};

struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // the rest of a URL without "//" after its scheme
  bool hasUser = false;
  std::string username;  // decoded
  std::string password;  // decoded
  bool hasPassword = false;
  std::string host;  // host or host:port (IPv6 bracketed), percent-escapes decoded
  std::string path;  // decoded
  std::string rawQuery;
  bool forceQuery = false;  // a lone "?" at the end
  std::string fragment;     // decoded

  // The host without port and brackets.
  std::string Hostname() const;
  // The port after the host's last colon; empty when there is none.
  std::string Port() const;
  // The path in escaped form ("/" characters kept).
  std::string EscapedPath() const;
  // The path and query as sent in an HTTP request line.
  std::string RequestURI() const;
  // The whole URL in its escaped form, user info included.
  std::string String() const;
};

// Throws URLError on failure.
URL ParseURL(std::string_view text);

// host:port split at the last colon, a host in brackets unwrapped; nullopt
// when there is no port, too many colons, or a stray bracket.
struct HostPort {
  std::string host;
  std::string port;
};
std::optional<HostPort> SplitHostPort(std::string_view text);
// host and port joined, the host bracketed when it contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// An IP address, always held as 16 bytes (IPv4 as ::ffff:a.b.c.d).
struct IPAddress {
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;  // written in dotted IPv4 form (or IPv4-mapped)
  bool IsLoopback() const;
  bool operator==(const IPAddress& other) const { return bytes == other.bytes; }
};
// A plain IPv4 or IPv6 address without a zone.
std::optional<IPAddress> ParseIP(std::string_view text);
// An address/prefix range; Contains tells whether ip lies in it.
struct CIDR {
  IPAddress base;
  int prefix = 0;  // over the 16-byte form
  bool Contains(const IPAddress& ip) const;
};
std::optional<CIDR> ParseCIDR(std::string_view text);
// True when text is an IPv6 address, a non-empty zone (%eth0) allowed.
bool ValidIPv6(std::string_view text);

}  // namespace velmora
