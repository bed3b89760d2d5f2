// The bytes of the two proxy exchanges that open a tunnel to the appliance:
// HTTP CONNECT (with Basic credentials) and SOCKS5 (RFC 1928, with the
// user/password method of RFC 1929). Building requests and reading replies
// only; the socket work is the connection's. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/errors.h"

namespace velmora {

struct ProxyCredentials {
  std::string user;
  std::string password;
};

// "CONNECT target HTTP/1.1" with Host and, with credentials, Proxy-Authorization.
std::string httpConnectRequest(std::string_view target, const std::optional<ProxyCredentials>& credentials);
// The status code of a proxy's reply head (up to the empty line); throws
// core::Error when it is not an HTTP status line.
int httpConnectStatus(std::string_view head, std::string* reason);

std::string base64(std::string_view data);

// The method-selection request: no authentication, plus user/password when
// credentials are offered.
std::string socksGreeting(bool offerPassword);
// Throws core::Error when the name or password is longer than 255 bytes or the name is empty.
std::string socksPasswordRequest(const ProxyCredentials& credentials);
// A CONNECT request for host (a name, or an IPv4 or IPv6 literal) and port;
// throws core::Error for a name longer than 255 bytes.
std::string socksConnectRequest(std::string_view host, uint16_t port);
// The number of address bytes (and port) that follow a reply's first four bytes
// with address type atyp and, for names, the length byte; -1 for an unknown type.
int socksBoundAddressLength(uint8_t atyp, uint8_t nameLength);

}  // namespace velmora
