// The appliance address: how the configured host or URL becomes the
// wss://host:port/path URL of the middleware, which inputs are refused and in
// which words. Messages quote the configured text only up to its first
// character that cannot be part of a host name, and never its user info.
// Pure functions; thread-safe; no network access.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/errors.h"
#include "velmora/url.h"

namespace velmora {

// An appliance address that cannot be used: "invalid Velmora host or URL: "
// and the reason, which stays in the chain as the cause.
class EndpointError : public core::ErrorBase<EndpointError> {
 public:
  explicit EndpointError(const core::Error& reason);
};

struct ParsedEndpoint {
  URL url;
  bool legacyPath = false;  // the legacy path /websocket was replaced by /api/current
};

// The endpoint rules; throws core::Error with the reason on failure.
ParsedEndpoint parseEndpoint(std::string_view endpoint);

// scheme://host/path only: no user info, query or fragment.
std::string logURL(const URL& url);

// Letters and decimal digits of any script and . - _ : [ ] %.
bool bareHostRune(uint32_t rune);
// text cut before its first character that is not a bare-host character.
std::string hostPrefix(std::string_view text);
// A port of ASCII digits between 1 and 65535; throws badPort(text) otherwise.
uint16_t parsePort(std::string_view text);
core::Error badPort(std::string_view text);
// ^[A-Za-z][A-Za-z0-9+.-]{0,15}$
bool validScheme(std::string_view text);
// Whether the host part after "://" holds more than one ":" unbracketed.
bool hasExtraColon(std::string_view text);
// The reason shown for a URL that failed to parse, or, for null, for one
// that parsed without a host.
std::string proxyParseReason(const URLError* err);

}  // namespace velmora
