// Proxy choice for the appliance connection: from --proxy, VELMORA_PROXY,
// HTTPS_PROXY or ALL_PROXY (and their lower-case forms), with NO_PROXY and
// loopback hosts always direct; and the texts that explain a SOCKS5 proxy's
// refusal. No message repeats a proxy URL's user info or its value (except
// the word none). Pure functions over an injected environment lookup;
// thread-safe; no network access.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/core/errors.h"
#include "velmora/url.h"

namespace velmora {

// Reads one environment variable; the empty text when it is not set.
using EnvLookup = std::function<std::string(const std::string& name)>;
// The process environment.
std::string processEnv(const std::string& name);

struct ProxyChoice {
  URL url;             // lower-case scheme, host always with its port, user info kept
  std::string source;  // "--proxy" or the environment variable that held it
  // scheme://host:port, with "redacted@" before the host when there is user info.
  std::string String() const;
};

// The first of names whose value, trimmed, is not empty: {value, name};
// {"", ""} when there is none.
std::pair<std::string, std::string> getenvAny(const EnvLookup& env, std::initializer_list<const char*> names);

// Whether NO_PROXY (or the loopback rule) sends the endpoint direct.
bool bypassProxy(const URL& endpoint, const EnvLookup& env);

// The proxy for the endpoint, or nullopt for a direct connection; flag is
// the trimmed --proxy value. Throws core::Error for an unusable proxy value.
std::optional<ProxyChoice> proxyFor(const URL& endpoint, std::string_view flag, const EnvLookup& env);

// The reply text of a SOCKS5 proxy's failure reply found in a dial error.
std::optional<std::string> socksReplyFailure(const core::Error& dialError);
// The text of a SOCKS5 reply code.
std::string socksReplyText(int code);
// The error that explains a SOCKS5 failure reply for this endpoint.
core::Error socksReplyError(const ProxyChoice& choice, const URL& endpoint, std::string_view reply);

}  // namespace velmora
