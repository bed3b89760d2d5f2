#include <gtest/gtest.h>

#include <string>

#include "redact/internal.h"

namespace redact {
namespace {

TEST(OptionSecret, SourcesAndNegationsAreNotSecrets) {
  const struct {
    std::string name;
    bool attached;
    bool want;
  } cases[] = {
      {"password-file", false, false}, {"passphrase-fd", false, false},  {"password-stdin", false, false},
      {"no-password", false, false},   {"ask-pass", false, false},       {"no-password", true, true},
      {"password", false, true},       {"password-length", false, true}, {"user", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.attached ? " attached" : ""));
    EXPECT_EQ(optionSecret(c.name, c.attached).sensitive, c.want);
  }
  EXPECT_EQ(optionSecret("password-length", false).kind, metaProperty);
}

TEST(SecretArg, KeepsQuotesAroundThePlaceholder) {
  const struct {
    std::string arg;
    char sep;
    std::string want;
  } cases[] = {
      {"", 0, ""},
      {"s3cr3t", 0, "[REDACTED]"},
      {"\"\"", 0, "\"\""},
      {"'s3 cr3t'", 0, "'[REDACTED]'"},
      {"\"s3cr3t", 0, "\"[REDACTED]"},
      {"'", 0, "'[REDACTED]"},
      {"'\\''s3cr3t'\\''", 0, "'\\''[REDACTED]'\\''"},
      {"'\\'''\\''", 0, "'\\'''\\''"},
      {"[REDACTED]", 0, "[REDACTED]"},
      {"'[REDACTED]'", 0, "'[REDACTED]'"},
      {"admin", '%', "admin"},
      {"admin%s3cr3t", '%', "admin%[REDACTED]"},
      {"admin%\"s3cr3t\"", '%', "admin%\"[REDACTED]\""},
      {"\"admin%s3cr3t\"", '%', "\"admin%[REDACTED]\""},
      {"'\\''admin%s3cr3t'\\''", '%', "'\\''admin%[REDACTED]'\\''"},
      {"admin%\\\"s3cr3t\\\"", '%', "admin%\\\"[REDACTED]\\\""},
      {"admin%", '%', "admin%"},
      {"admin%[REDACTED]", '%', "admin%[REDACTED]"},
      {"admin:s3:cr3t", ':', "admin:[REDACTED]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(secretArg(c.arg, c.sep, metaNone), c.want);
  }
  EXPECT_EQ(secretArg("12", 0, metaProperty), "12");
  EXPECT_EQ(secretArg("'12'", 0, metaProperty), "'12'");
}

TEST(SshpassOption, Codes) {
  const struct {
    std::string arg;
    int code;
    size_t offset;
  } cases[] = {
      {"-p", 4, 0}, {"-ps3cr3t", 5, 2}, {"-evp", 4, 0},       {"-f", 2, 0}, {"-fX", 3, 0}, {"-P", 2, 0},
      {"-e", 1, 0}, {"-v1", 1, 0},      {"--password", 0, 0}, {"-", 0, 0},  {"ssh", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    sshpassCode got = sshpassOption(c.arg);
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.offset, c.offset);
  }
}

TEST(QuoteToken, RecognisedForms) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"'\\''x", "'\\''"},     {"'x", "'"},     {"\"x", "\""}, {"\\\"x", "\\\""},
      {"\\\\\\'x", "\\\\\\'"}, {"\\\\\"x", ""}, {"x", ""},     {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(quoteToken(c.text), c.want);
  }
}

TEST(LooksLikeFlag, Forms) {
  for (const char* a : {"-", "--x", "--", "-v"}) EXPECT_TRUE(looksLikeFlag(a)) << a;
  for (const char* a : {"-vv", "-1", "x", ""}) EXPECT_FALSE(looksLikeFlag(a)) << a;
}

}  // namespace
}  // namespace redact
