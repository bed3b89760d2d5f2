#include "velmora/proxy.h"

#include <gtest/gtest.h>

#include <map>

#include "velmora/endpoint.h"

namespace velmora {
namespace {

using Env = std::map<std::string, std::string>;

struct Case {
  std::string name;
  std::string endpoint;
  std::string flag;
  Env env;
  std::string want;  // "direct", "<choice> from <source>", or "error: <message>"
};

std::string choose(const Case& c) {
  EnvLookup env = [&](const std::string& name) {
    auto it = c.env.find(name);
    return it == c.env.end() ? std::string() : it->second;
  };
  try {
    auto choice = proxyFor(parseEndpoint(c.endpoint).url, c.flag, env);
    if (!choice) return "direct";
    return choice->String() + " from " + choice->source;
  } catch (const core::Error& e) {
    return "error: " + e.message();
  }
}

const std::string kNas = "nas.example.com";
const std::string kSchemes = "use http://, socks5:// or socks5h://";

TEST(ProxyForTest, ChoosesBySourceAndScheme) {
  const Case cases[] = {
      {"no proxy anywhere", kNas, "", {}, "direct"},
      {"flag without scheme is http", kNas, "proxy.lan:3128", {}, "http://proxy.lan:3128 from --proxy"},
      {"http default port", kNas, "http://proxy.lan", {}, "http://proxy.lan:80 from --proxy"},
      {"socks5 default port", kNas, "socks5://proxy.lan", {}, "socks5://proxy.lan:1080 from --proxy"},
      {"scheme lower-cased", kNas, "SOCKS5H://proxy.lan:01081", {}, "socks5h://proxy.lan:1081 from --proxy"},
      {"leading zeros", kNas, "http://127.0.0.1:040407", {}, "http://127.0.0.1:40407 from --proxy"},
      {"leading zeros, highest port", kNas, "http://proxy.lan:0065535", {}, "http://proxy.lan:65535 from --proxy"},
      {"more zeros than a port has digits",
       kNas,
       "socks5://proxy.lan:0000000000000000000001",
       {},
       "socks5://proxy.lan:1 from --proxy"},
      {"user info is never shown",
       kNas,
       "socks5h://bob:s3cret@proxy.lan",
       {},
       "socks5h://redacted@proxy.lan:1080 from --proxy"},
      {"bracketed IPv6", kNas, "http://[fe80::1]:3128", {}, "http://[fe80::1]:3128 from --proxy"},
      {"flag wins",
       kNas,
       "http://a.lan:1",
       {{"VELMORA_PROXY", "http://b.lan:2"}, {"HTTPS_PROXY", "http://c.lan:3"}},
       "http://a.lan:1 from --proxy"},
      {"VELMORA_PROXY next",
       kNas,
       "",
       {{"VELMORA_PROXY", " http://b.lan:2 "}, {"HTTPS_PROXY", "http://c.lan:3"}},
       "http://b.lan:2 from VELMORA_PROXY"},
      {"HTTPS_PROXY next",
       kNas,
       "",
       {{"HTTPS_PROXY", "http://c.lan:3"}, {"ALL_PROXY", "socks5://d.lan"}},
       "http://c.lan:3 from HTTPS_PROXY"},
      {"lower-case https_proxy", kNas, "", {{"https_proxy", "c.lan:3"}}, "http://c.lan:3 from https_proxy"},
      {"ALL_PROXY last", kNas, "", {{"ALL_PROXY", "socks5://d.lan"}}, "socks5://d.lan:1080 from ALL_PROXY"},
      {"lower-case all_proxy", kNas, "", {{"all_proxy", "socks5://d.lan"}}, "socks5://d.lan:1080 from all_proxy"},
      {"HTTP_PROXY is never read", kNas, "", {{"HTTP_PROXY", "http://e.lan"}}, "direct"},
      {"flag none", kNas, "NoNe", {{"HTTPS_PROXY", "http://c.lan:3"}}, "direct"},
      {"VELMORA_PROXY none", kNas, "", {{"VELMORA_PROXY", " none "}, {"HTTPS_PROXY", "http://c.lan:3"}}, "direct"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose(c), c.want);
  }
}

TEST(ProxyForTest, RefusesUnusableValuesWithoutRepeatingThem) {
  const Case cases[] = {
      {"none in HTTPS_PROXY",
       kNas,
       "",
       {{"HTTPS_PROXY", "none"}},
       "error: HTTPS_PROXY=none is not an opt-out: it would name a proxy host called \"none\". To connect without a "
       "proxy, set VELMORA_PROXY=none (or pass --proxy none); otherwise unset HTTPS_PROXY"},
      {"NONE in all_proxy",
       kNas,
       "",
       {{"all_proxy", "NONE"}},
       "error: all_proxy=NONE is not an opt-out: it would name a proxy host called \"NONE\". To connect without a "
       "proxy, set VELMORA_PROXY=none (or pass --proxy none); otherwise unset all_proxy"},
      {"https proxy",
       kNas,
       "https://bob:pw@proxy.lan",
       {},
       "error: unsupported proxy scheme https in --proxy: " + kSchemes},
      {"other scheme",
       kNas,
       "ftp://bob:pw@proxy.lan",
       {},
       "error: unsupported proxy scheme \"ftp\" in --proxy: " + kSchemes},
      {"unbracketed IPv6 with port",
       kNas,
       "http://fe80::1:3128",
       {},
       "error: invalid proxy URL in --proxy: the host is not a host name or bracketed IPv6 address"},
      {"unbracketed IPv6, bad port",
       kNas,
       "fe80::1:abc",
       {},
       "error: invalid proxy URL in --proxy: the host is not a host name or bracketed IPv6 address"},
      {"port zero",
       kNas,
       "",
       {{"VELMORA_PROXY", "http://proxy.lan:0"}},
       "error: invalid proxy port in VELMORA_PROXY: the port must be 1-65535"},
      {"port of zeros",
       kNas,
       "http://proxy.lan:00000",
       {},
       "error: invalid proxy port in --proxy: the port must be 1-65535"},
      {"port above 65535 after zeros",
       kNas,
       "http://proxy.lan:0065536",
       {},
       "error: invalid proxy port in --proxy: the port must be 1-65535"},
      {"port too long to fit any integer",
       kNas,
       "http://proxy.lan:99999999999999999999",
       {},
       "error: invalid proxy port in --proxy: the port must be 1-65535"},
      {"port not a number",
       kNas,
       "http://proxy.lan:abc",
       {},
       "error: invalid proxy URL in --proxy: the port is not a number"},
      {"user info to escape",
       kNas,
       "http://bob:p w@proxy.lan",
       {},
       "error: invalid proxy URL in --proxy: invalid user info: percent-encode special characters in the user name and "
       "password (for example @ as %40)"},
      {"bad escape",
       kNas,
       "http://pro%zzxy.lan",
       {},
       "error: invalid proxy URL in --proxy: invalid percent-escape (a % must be followed by two hex digits; write a "
       "literal % as %25)"},
      {"unclosed bracket",
       kNas,
       "http://[fe80::1",
       {},
       "error: invalid proxy URL in --proxy: unterminated [ in the host (an IPv6 address needs a closing ])"},
      {"no host", kNas, "http://", {}, "error: invalid proxy URL in --proxy: no host name"},
      {"control character",
       kNas,
       "http://proxy\x01.lan",
       {},
       "error: invalid proxy URL in --proxy: invalid control character"},
      {"scheme starting with a digit",
       kNas,
       "1http://proxy.lan",
       {},
       "error: invalid proxy URL in --proxy: the URL must look like scheme://host:port"},
      {"empty scheme",
       kNas,
       "://proxy.lan",
       {},
       "error: invalid proxy URL in --proxy: not a valid URL; expected scheme://[user:password@]host[:port]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = choose(c);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.find("bob"), std::string::npos);
  }
}

TEST(ProxyForTest, LoopbackAndNoProxyGoDirect) {
  const std::string proxy = "http://proxy.lan:3128";
  const Case cases[] = {
      {"loopback IPv4", "127.0.0.1:8443", proxy, {}, "direct"},
      {"loopback IPv6", "[::1]:8443", proxy, {}, "direct"},
      {"localhost", "wss://LocalHost/api/current", proxy, {}, "direct"},
      {"exact host", kNas, proxy, {{"NO_PROXY", "nas.example.com"}}, "direct"},
      {"parent domain", kNas, proxy, {{"no_proxy", "other.lan, EXAMPLE.com"}}, "direct"},
      {"leading dot", kNas, proxy, {{"NO_PROXY", ".example.com"}}, "direct"},
      {"leading dot skips the domain itself",
       "example.com",
       proxy,
       {{"NO_PROXY", ".example.com"}},
       "http://proxy.lan:3128 from --proxy"},
      {"star dot", kNas, proxy, {{"NO_PROXY", "*.example.com"}}, "direct"},
      {"star", kNas, proxy, {{"NO_PROXY", "*"}}, "direct"},
      {"matching port", kNas, proxy, {{"NO_PROXY", "nas.example.com:443"}}, "direct"},
      {"other port", kNas, proxy, {{"NO_PROXY", "nas.example.com:8443"}}, "http://proxy.lan:3128 from --proxy"},
      {"CIDR", "10.1.2.3", proxy, {{"NO_PROXY", "10.0.0.0/8"}}, "direct"},
      {"CIDR miss", "11.1.2.3", proxy, {{"NO_PROXY", "10.0.0.0/8"}}, "http://proxy.lan:3128 from --proxy"},
      {"IP", "10.1.2.3", proxy, {{"NO_PROXY", "10.1.2.3"}}, "direct"},
      {"IPv6", "[fd00::5]:443", proxy, {{"NO_PROXY", "fd00::5"}}, "direct"},
      {"unrelated", kNas, proxy, {{"NO_PROXY", "example.org"}}, "http://proxy.lan:3128 from --proxy"},
      {"exempts environment proxies",
       kNas,
       "",
       {{"NO_PROXY", "example.com"}, {"HTTPS_PROXY", "http://c.lan"}},
       "direct"},
      {"exempts before checking none", kNas, "", {{"NO_PROXY", "example.com"}, {"HTTPS_PROXY", "none"}}, "direct"},
      {"exempts before checking the value", kNas, "https://proxy.lan", {{"NO_PROXY", "example.com"}}, "direct"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose(c), c.want);
  }
}

TEST(SocksReplyTest, FindsTheReplyAndExplainsIt) {
  core::Error dial("connection failed: proxy: SOCKS5 proxy at 127.0.0.1:1080 failed to connect: connection forbidden");
  ASSERT_EQ(socksReplyFailure(dial).value_or("-"), "connection forbidden");
  EXPECT_FALSE(socksReplyFailure(core::Error("proxy: SOCKS5 proxy at  failed to connect: x")).has_value());
  EXPECT_FALSE(socksReplyFailure(core::Error("dial tcp 127.0.0.1:1080: connect: Connection refused")).has_value());

  ProxyChoice choice;
  choice.source = "ALL_PROXY";
  choice.url.scheme = "socks5";
  choice.url.host = "127.0.0.1:1080";
  choice.url.hasUser = true;
  URL nas = parseEndpoint("wss://[fd00::5]/api/current").url;
  EXPECT_EQ(socksReplyError(choice, nas, "connection forbidden").message(),
            "connecting via proxy socks5://redacted@127.0.0.1:1080 from ALL_PROXY: the proxy is reachable but its "
            "rules do not allow connections to the Velmora host [fd00::5]:443. Check the proxy's access rules (or VPN "
            "ACLs) for that host and port (SOCKS5 proxy reply: connection forbidden)");
  nas = parseEndpoint("nas:8443").url;
  EXPECT_EQ(socksReplyError(choice, nas, "address type not supported").message(),
            "connecting via proxy socks5://redacted@127.0.0.1:1080 from ALL_PROXY: the proxy is reachable but does not "
            "support connecting to the Velmora host nas:8443 this way. Check that it is a SOCKS5 proxy that allows "
            "outbound TCP connections; with an IPv6 address, try a host name or IPv4 address (SOCKS5 proxy reply: "
            "address type not supported)");
  EXPECT_EQ(
      socksReplyError(choice, nas, "host unreachable").message(),
      "connecting via proxy socks5://redacted@127.0.0.1:1080 from ALL_PROXY: the proxy is reachable but could not "
      "connect to the Velmora host nas:8443 through it. Check the Velmora host address and port, that the "
      "Velmora system is up, and that the proxy's network (for example a VPN) can route to it (SOCKS5 proxy "
      "reply: host unreachable)");
  EXPECT_EQ(socksReplyText(6), "TTL expired");
  EXPECT_EQ(socksReplyText(9), "unknown error");
}

}  // namespace
}  // namespace velmora
