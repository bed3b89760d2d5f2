#include <gtest/gtest.h>

#include <string>

#include "redact/redact.h"

namespace redact {
namespace {

struct textCase {
  std::string in;
  std::string want;  // empty: unchanged
};

template <size_t N>
void expectText(const textCase (&cases)[N]) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string want = c.want.empty() ? c.in : c.want;
    EXPECT_EQ(Text(c.in), want);
    // Redacting the output again changes nothing.
    EXPECT_EQ(Text(want), want);
  }
}

TEST(Text, URLsKeysAndHeaders) {
  const textCase cases[] = {
      {"fetch https://admin:s3cr3t@host.example:8443/path?x=1 failed",
       "fetch https://admin:[REDACTED]@host.example:8443/path?x=1 failed"},
      {R"(url https:\/\/admin:s3cr3t@host\/path)", R"(url https:\/\/admin:[REDACTED]@host\/path)"},
      {"https://pass:8443/path", ""},
      {"before\n-----BEGIN RSA PRIVATE KEY-----\nMIIEabc\nmore", "before\n[REDACTED]"},
      {"a -----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY----- b", "a [REDACTED] b"},
      {"Authorization: Bearer abcdefghijk", "Authorization: Bearer [REDACTED]"},
      {"Authorization: Basic dXNlcjpwYXNz", "Authorization: Basic [REDACTED]"},
      {"proxy-authorization=\"Digest abc123\"", "proxy-authorization=\"[REDACTED]\""},
      {"header Proxy-Authorization: token abc123 sent", "header Proxy-Authorization: token [REDACTED]"},
      {"sent bearer abcdefg", ""},
      {"sent Bearer abcdefgh== now", "sent Bearer [REDACTED] now"},
      {"authorization=Basic dXNlcjpwYXNz", "authorization=[REDACTED]"},
      {"authorization: Negotiate", ""},
      {"authorization: Negotiate abcdef\nnext", "authorization: Negotiate [REDACTED]\nnext"},
  };
  expectText(cases);
}

TEST(Text, SingleLineAssignment) {
  const textCase cases[] = {
      {"TOKEN=abc123", "TOKEN=[REDACTED]"},
      {"PASSWORD=two words here", "PASSWORD=[REDACTED]"},
      {"  DB_PASS = s3cr3t", "  DB_PASS =[REDACTED]"},
      {"password=12345", "password=[REDACTED]"},
      {"password_length=12", ""},
      {"password=[REDACTED]", ""},
      {"TOKEN=abc123\nsecond line", "TOKEN=[REDACTED]\nsecond line"},
  };
  expectText(cases);
}

TEST(Text, BarePairs) {
  const textCase cases[] = {
      {"token_expires: 2025-01-02T00:00:00Z", ""},
      {"login failed user=bob password=hunter2 retry", "login failed user=bob password=[REDACTED]"},
      {"--password=s3cr3t", "--password=[REDACTED]"},
      {"--no-password=s3cr3t", "--no-password=[REDACTED]"},
      {"x password=\"two \"quoted\" words\" user=bob", "x password=\"[REDACTED]\" user=bob"},
      {"x password=\"\" user=bob", ""},
      {"x password=\"abc def", "x password=[REDACTED]"},
      {"a secret: 's3 cr3t', b: 1", "a secret: '[REDACTED]', b: 1"},
      {"a pin=1234; b=2\nc token=t2", "a pin=[REDACTED]\nc token=[REDACTED]"},
      {"password_length: 12, pin_enabled: true", ""},
      {"x api_key=\"k\" y", "x api_key=\"[REDACTED]\" y"},
      {"x token_ttl=\"3600\" y", ""},
      {"x password_enabled: 'true', y", ""},
      {"x password_length=12abc", "x password_length=[REDACTED]"},
      {"url http://pass:8443/x and https://host/?password=p1&user=u",
       "url http://pass:8443/x and https://host/?password=[REDACTED]"},
  };
  expectText(cases);
}

TEST(Text, QuotedPairs) {
  const textCase cases[] = {
      {R"(body {"token": "abc", "user": "bob"})", R"(body {"token": "[REDACTED]", "user": "bob"})"},
      {"opts 'pin'='1234'", "opts 'pin'='[REDACTED]'"},
      {R"(body {"password_length": "12"})", ""},
      {R"(body {"secret": "[REDACTED]"})", ""},
      {R"(data "{\"password\": \"s3cr3t\", \"a\": \"b\"}")", R"(data "{\"password\": \"[REDACTED]\", \"a\": \"b\"}")"},
      {R"(cut {"user": "bob", "secret": "abc)", R"(cut {"user": "bob", "secret": "[REDACTED])"},
      {R"(cut {"secret": ")", ""},
      {R"(cut {"secret_ttl": "3600)", ""},
  };
  expectText(cases);
}

TEST(Text, PlainTextIsReturnedAsIs) {
  const textCase cases[] = {
      {"", ""},
      {"pool tank is ONLINE", ""},
      {"time 12:30:45 at host:22", ""},
      {"a = b: c", ""},
  };
  expectText(cases);
}

TEST(Text, InvalidUTF8) {
  // Unchanged text comes back byte for byte; hidden text has U+FFFD for the bad byte.
  EXPECT_EQ(Text("plain \xff text"), "plain \xff text");
  EXPECT_EQ(Text("a\xff password=s3cr3t"), "a\xEF\xBF\xBD password=[REDACTED]");
  EXPECT_EQ(Text("-----BEGIN PRIVATE KEY-----\n\xff\xfe"), "[REDACTED]");
}

}  // namespace
}  // namespace redact
