#include "redact/literals.h"

#include <gtest/gtest.h>

namespace redact {
namespace {

TEST(Literals, RemovesEveryEchoForm) {
  // A secret with a quote, a backslash and letters outside ASCII.
  const Literals secret({"\xC3\x9Cn\xC3\xAF\"code\\pass-42"});
  struct Case {
    std::string in, want;
  } cases[] = {
      {"raw \xC3\x9Cn\xC3\xAF\"code\\pass-42 end", "raw [REDACTED] end"},
      {"upper \xC3\x9CN\xC3\x8F\"CODE\\PASS-42", "upper [REDACTED]"},
      {R"(escaped "\u00dcn\u00ef\"code\\pass-42")", R"(escaped "[REDACTED]")"},
      {R"(upper hex \u00DCN\u00CF\"CODE\\PASS-42)", "upper hex [REDACTED]"},
      {"mixed \xC3\x9Cn\\u00ef\\u0022code\\\\pass\\u002d42.", "mixed [REDACTED]."},
      {R"(all \u00dc\u006e\u00ef\u0022\u0063\u006f\u0064\u0065\u005c\u0070\u0061\u0073\u0073\u002d\u0034\u0032)",
       "all [REDACTED]"},
      // A JSON reply that quotes the JSON of the request, as a log line shows it.
      {R"({"message":"{\"passphrase\":\"\\u00dcn\\u00ef\\\"code\\\\pass-42\"}"})",
       R"({"message":"{\"passphrase\":\"[REDACTED]\"}"})"},
      {"twice \xC3\x9Cn\xC3\xAF\"code\\pass-42\xC3\x9Cn\xC3\xAF\"code\\pass-42", "twice [REDACTED][REDACTED]"},
      {"near miss \xC3\x9Cn\xC3\xAF\"code\\pass-43", "near miss \xC3\x9Cn\xC3\xAF\"code\\pass-43"},
      {R"(lone half \ud800 and \u00dc)", R"(lone half \ud800 and \u00dc)"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(secret.Remove(c.in), c.want);
  }
}

TEST(Literals, SeveralSecretsAndNone) {
  const Literals two({"alpha-key", "", "beta\xF0\x9F\x94\x91"});
  EXPECT_EQ(two.Remove(R"(ALPHA-KEY and beta\ud83d\udd11 and Alpha-Key)"), "[REDACTED] and [REDACTED] and [REDACTED]");
  EXPECT_TRUE(Literals({""}).Empty());
  EXPECT_EQ(Literals().Remove("as it is \\u0041"), "as it is \\u0041");
  // Overlapping echoes are one placeholder.
  EXPECT_EQ(Literals({"abab", "baba"}).Remove("xabababx"), "x[REDACTED]bx");
}

// A short secret may equal a key, a number or a common word: only string
// values lose it, so the reply stays the JSON it was.
TEST(Literals, JsonStringsOnly) {
  const Literals secret({"id"});
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"id": 7, "note": "bad id here", "list": ["ID", 1]})",
       R"({"id": 7, "note": "bad [REDACTED] here", "list": ["[REDACTED]", 1]})"},
      {R"({"id" : "x", "t": "{\"k\":\"id\"}"})", R"({"id" : "x", "t": "{\"k\":\"[REDACTED]\"}"})"},
      {R"(["quote \" then id"])", R"(["quote \" then [REDACTED]"])"},
      {R"({"n": 1})", R"({"n": 1})"},
      {R"(["unclosed id)", R"(["unclosed id)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string text = c.in;
    EXPECT_EQ(secret.RemoveInJsonStrings(text), c.in != c.want);
    EXPECT_EQ(text, c.want);
  }
  const Literals pin({"8096"});
  std::string number = R"({"port": 8096})";
  EXPECT_FALSE(pin.RemoveInJsonStrings(number));
}

}  // namespace
}  // namespace redact
