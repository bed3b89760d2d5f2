#include "velmora/tunnel.h"

#include <fmt/format.h>

#include "velmora/url.h"

namespace velmora {

// Standard base64 with padding (RFC 4648), for the Basic credentials of the CONNECT request.
std::string base64(std::string_view data) {
  static const char kTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    uint32_t n = static_cast<uint8_t>(data[i]) << 16 | static_cast<uint8_t>(data[i + 1]) << 8 |
                 static_cast<uint8_t>(data[i + 2]);
    out += kTable[n >> 18];
    out += kTable[(n >> 12) & 63];
    out += kTable[(n >> 6) & 63];
    out += kTable[n & 63];
  }
  // One or two bytes left: their sextets, then "=" for each missing byte.
  if (size_t rest = data.size() - i; rest > 0) {
    uint32_t n = static_cast<uint8_t>(data[i]) << 16;
    if (rest == 2) n |= static_cast<uint8_t>(data[i + 1]) << 8;
    out += kTable[n >> 18];
    out += kTable[(n >> 12) & 63];
    out += rest == 2 ? kTable[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string httpConnectRequest(std::string_view target, const std::optional<ProxyCredentials>& credentials) {
  // HTTP/1.1 requires a Host header; for CONNECT it repeats the target.
  std::string req = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", target);
  if (credentials) {
    req += "Proxy-Authorization: Basic " + base64(credentials->user + ":" + credentials->password) + "\r\n";
  }
  req += "\r\n";
  return req;
}

int httpConnectStatus(std::string_view head, std::string* reason) {
  std::string_view line = head.substr(0, head.find("\r\n"));
  // Only the status line matters; "HTTP/1.1 200" is the shortest that can hold a status.
  if (line.substr(0, 5) != "HTTP/" || line.size() < 12) throw core::Error("proxy: malformed HTTP response");
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos || sp + 4 > line.size()) throw core::Error("proxy: malformed HTTP response");
  // The three digits after the first space.
  std::string_view code = line.substr(sp + 1, 3);
  int status = 0;
  for (char c : code) {
    if (c < '0' || c > '9') throw core::Error("proxy: malformed HTTP response");
    status = status * 10 + (c - '0');
  }
  // The reason shown keeps the code with the proxy's own words.
  if (reason != nullptr) {
    std::string r;
    for (char c : line.substr(sp + 1)) {
      if (c >= 0x20 && c < 0x7f && r.size() < 100) r += c;  // the proxy's words, kept short and printable
    }
    *reason = r;
  }
  return status;
}

// Version 5, the number of methods, then the methods: 0 (none) always, and 2
// (user/password) when there are credentials to offer.
std::string socksGreeting(bool offerPassword) {
  if (offerPassword) return std::string("\x05\x02\x00\x02", 4);
  return std::string("\x05\x01\x00", 3);
}

std::string socksPasswordRequest(const ProxyCredentials& c) {
  // Each length goes in one byte; the message names neither value.
  if (c.user.empty() || c.user.size() > 255 || c.password.size() > 255) {
    throw core::Error("proxy: invalid username/password for the SOCKS5 proxy");
  }
  std::string req;
  req += '\x01';
  req += static_cast<char>(c.user.size());
  req += c.user;
  req += static_cast<char>(c.password.size());
  req += c.password;
  return req;
}

std::string socksConnectRequest(std::string_view host, uint16_t port) {
  // Version 5, command 1 (CONNECT), a reserved zero byte, then the address and port.
  std::string req("\x05\x01\x00", 3);
  auto ip = ParseIP(host);
  // Type 1: IPv4, the last four bytes of the mapped form; type 4: IPv6.
  if (ip && ip->v4) {
    req += '\x01';
    req.append(reinterpret_cast<const char*>(ip->bytes.data()) + 12, 4);
  } else if (ip) {
    req += '\x04';
    req.append(reinterpret_cast<const char*>(ip->bytes.data()), 16);
  } else {
    // Type 3: a name, resolved by the proxy; its length goes in one byte.
    if (host.empty() || host.size() > 255) throw core::Error("proxy: the host name is too long for SOCKS5");
    req += '\x03';
    req += static_cast<char>(host.size());
    req += host;
  }
  // The port in network byte order.
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xff);
  return req;
}

int socksBoundAddressLength(uint8_t atyp, uint8_t nameLength) {
  switch (atyp) {
    // The address by its type, then two bytes of port.
    case 1:
      return 4 + 2;
    case 4:
      return 16 + 2;
    case 3:
      return nameLength + 2;
    default:
      return -1;
  }
}

}  // namespace velmora
