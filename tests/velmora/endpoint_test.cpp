#include "velmora/endpoint.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

const char* const kUserInfo =
    "Velmora URL must not contain user info (user:password@); pass the API key with --api-key and the user with "
    "--api-user";

struct Case {
  std::string input;
  std::string want;  // the URL, or "error: " and the message
};

std::string parsed(const std::string& input, bool* legacy = nullptr) {
  try {
    ParsedEndpoint p = parseEndpoint(input);
    if (legacy != nullptr) *legacy = p.legacyPath;
    return p.url.String();
  } catch (const core::Error& e) {
    return "error: " + e.message();
  }
}

TEST(ParseEndpointTest, BareHosts) {
  const Case cases[] = {
      {"nas", "wss://nas:443/api/current"},
      {"  nas\t", "wss://nas:443/api/current"},
      {"nas:8443", "wss://nas:8443/api/current"},
      {"nas:0443", "wss://nas:443/api/current"},
      {"192.168.1.10", "wss://192.168.1.10:443/api/current"},
      {"fe80::1", "wss://[fe80::1]:443/api/current"},
      {"fe80::1%eth0", "wss://[fe80::1%25eth0]:443/api/current"},
      {"[fe80::1]", "wss://[fe80::1]:443/api/current"},
      {"[fe80::1]:8443", "wss://[fe80::1]:8443/api/current"},
      {"nas:8443:1", "error: \"nas:8443:1\": not a host name or IPv6 address (write IPv6 as [addr]:port)"},
      {"na s", "error: \"na\": not a host name or IPv6 address (write IPv6 as [addr]:port)"},
      {"nas/api/current",
       "error: \"nas\": a bare host cannot include a path, query or fragment; pass a full "
       "wss://host[:port]/api/current "
       "URL instead"},
      {"na!s?x",
       "error: \"na\": a bare host cannot include a path, query or fragment; pass a full "
       "wss://host[:port]/api/current URL instead"},
      {"admin:hunter2@nas", std::string("error: ") + kUserInfo},
      {"nas:0", "error: \"nas:0\": bad port \"0\""},
      {"nas:70000", "error: \"nas:70000\": bad port \"70000\""},
      {"nas:", "error: \"nas:\": bad port \"\""},
      {"nas:abc", "error: \"nas:abc\": bad port: not a number"},
      {"nas:123456789", "error: \"nas:123456789\": bad port: not a number"},
      {"", "error: \"\": no host name"},
      {"   ", "error: \"\": no host name"},
      {"[nas", "error: \"[nas\": no host name"},
      {":443", "error: \":443\": no host name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parsed(c.input), c.want);
  }
}

TEST(ParseEndpointTest, Urls) {
  const Case cases[] = {
      {"wss://nas", "wss://nas/api/current"},
      {"WSS://NAS/", "wss://NAS/api/current"},
      {"wss://nas/api/current/", "wss://nas/api/current"},
      {"wss://nas:0443/rpc?x=1", "wss://nas:443/rpc?x=1"},
      {"wss://[fe80::1]:8443", "wss://[fe80::1]:8443/api/current"},
      {"wss://nas:99999", "error: bad port \"99999\""},
      {"wss://nas:", "error: empty port after the host's colon"},
      {"wss://fe80::1", "error: the host is not a host name or bracketed IPv6 address"},
      {"wss://na$s",
       "error: the host is not a host name or IPv6 address (it has characters that cannot be part of one)"},
      {"wss://", "error: the URL has no host"},
      {"wss:///api/current", "error: the URL has no host"},
      {"wss://user:pw@nas", std::string("error: ") + kUserInfo},
      {"wss://us er@nas", std::string("error: ") + kUserInfo},
      {"wss://n%zzas",
       "error: malformed URL: invalid percent-escape (a % must be followed by two hex digits; write a "
       "literal % as %25)"},
      {"wss://[fe80::1", "error: malformed URL: unterminated [ in the host (an IPv6 address needs a closing ])"},
      {"wss://nas:8x", "error: malformed URL: the port is not a number"},
      {"wss://na s", "error: malformed URL: invalid character in the host name"},
      {"ws://nas",
       "error: SECURITY ERROR: ws:// (unencrypted) connections are not allowed. Velmora will revoke API "
       "keys used over ws://. Use wss:// instead"},
      {"https://nas",
       "error: the https:// scheme is not accepted; use the host name alone (for example "
       "velmora.local) or a wss://host[:port] URL"},
      {"HTTP://nas",
       "error: the http:// scheme is not accepted; use the host name alone (for example "
       "velmora.local) or a wss://host[:port] URL"},
      {"ftp://nas", "error: unsupported URL scheme \"ftp\": use the host name alone or a wss://host[:port] URL"},
      {"1ftp://nas", "error: not a host name or a wss://host[:port] URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parsed(c.input), c.want);
  }
}

TEST(ParseEndpointTest, LegacyPathIsReplacedAndReported) {
  bool legacy = false;
  EXPECT_EQ(parsed("wss://nas/websocket", &legacy), "wss://nas/api/current");
  EXPECT_TRUE(legacy);
  EXPECT_EQ(parsed("wss://nas/websocket/x", &legacy), "wss://nas/websocket/x");
  EXPECT_FALSE(legacy);
}

TEST(ParseEndpointTest, EndpointErrorKeepsTheReason) {
  try {
    throw EndpointError(core::Error("the URL has no host"));
  } catch (const core::Error& e) {
    EXPECT_EQ(e.message(), "invalid Velmora host or URL: the URL has no host");
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_EQ(e.cause()->message(), "the URL has no host");
    EXPECT_NE(core::As<EndpointError>(core::Wrap("startup", e)), nullptr);
  }
}

TEST(HostPrefixTest, StopsAtTheFirstCharacterOutsideHostNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"nas.local", "nas.local"},
      {"nas/x", "nas"},
      {"[fe80::1%eth0]:1", "[fe80::1%eth0]:1"},
      {"ñas-1_2", "ñas-1_2"},
      {"nas\x01", "nas"},
      {"a\xff"
       "b",
       "a"},
      {"серверный", "серверный"},
      {"nas\xc2\xa0x", "nas"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(hostPrefix(in), want);
  }
}

TEST(BadPortTest, EchoesOnlyShortNumericTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"0", "bad port \"0\""}, {"-1", "bad port \"-1\""},         {"+80", "bad port \"+80\""},
      {"", "bad port \"\""},   {"80a", "bad port: not a number"}, {"123456789", "bad port: not a number"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(badPort(in).message(), want);
  }
  EXPECT_EQ(parsePort("65535"), 65535);
  EXPECT_THROW(parsePort("65536"), core::Error);
}

}  // namespace
}  // namespace velmora
