#include "internal/core/text.h"

#include <gtest/gtest.h>

namespace core {
namespace {

using namespace std::chrono_literals;

TEST(Text, QuoteEscapesLikeTheMessageTexts) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"tank", "\"tank\""},          {"a\"b\\c", R"("a\"b\\c")"},        {"line\nnext\t", R"("line\nnext\t")"},
      {"\x01\x7f", R"("\x01\x7f")"}, {"caf\xC3\xA9", "\"caf\xC3\xA9\""}, {"nb\xC2\xA0sp", R"("nb\u00a0sp")"},
      {"bad\xff", R"("bad\xff")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(Text, DurationsPrintWithoutLeadingZeroUnits) {
  struct Case {
    std::chrono::nanoseconds in;
    const char* want;
  } cases[] = {
      {120s, "2m0s"}, {30s, "30s"},     {10min, "10m0s"}, {1h, "1h0m0s"}, {1500ms, "1.5s"},
      {0s, "0s"},     {250ms, "250ms"}, {75s, "1m15s"},   {-2s, "-2s"},   {1h + 1min + 500ms, "1h1m0.5s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.in), c.want);
  }
}

TEST(Text, DoublesPrintLikePercentV) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {999999, "999999"}, {1e6, "1e+06"},     {1234567, "1.234567e+06"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"}, {2.5, "2.5"},
      {0, "0"},           {-3, "-3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDouble(c.in), c.want);
  }
}

TEST(Text, CutUtf8NeverSplitsACharacter) {
  std::string s = "ab\xE2\x82\xAC";  // "ab€"
  EXPECT_EQ(CutUtf8(s, 5), s);
  EXPECT_EQ(CutUtf8(s, 4), "ab");
  EXPECT_EQ(CutUtf8(s, 3), "ab");
  EXPECT_EQ(CutUtf8(s, 2), "ab");
  EXPECT_EQ(CutUtf8(s, 0), "");
  EXPECT_TRUE(ValidUtf8(s));
  EXPECT_FALSE(ValidUtf8("\xE2\x82"));
}

TEST(Text, TrimSpace) {
  EXPECT_EQ(TrimSpace(" \t 0 \r\n"), "0");
  EXPECT_EQ(TrimSpace("\xC2\xA0off\xE2\x80\x83"), "off");
  EXPECT_EQ(TrimSpace("   "), "");
  // A cut sequence before an ASCII byte is no space, and neither is the byte.
  EXPECT_EQ(TrimSpace("x\xE2\x80"
                      "a"),
            "x\xE2\x80"
            "a");
  EXPECT_EQ(TrimSpace("\xE2\x80"
                      "a x"),
            "\xE2\x80"
            "a x");
}

// ASCII only: other bytes, UTF-8 included, pass unchanged.
TEST(CaseAndJoin, AsciiCaseAndSeparators) {
  EXPECT_EQ(ToUpper("Faulted \xC3\xa9x"), "FAULTED \xC3\xa9X");
  EXPECT_EQ(ToLower("Faulted \xC3\x89X"), "faulted \xC3\x89x");
  EXPECT_EQ(Join({}, ", "), "");
  EXPECT_EQ(Join({"a"}, ", "), "a");
  EXPECT_EQ(Join({"a", "", "b"}, "; "), "a; ; b");
}

}  // namespace
}  // namespace core

// Every byte that ends a run, at every place in and around the 16-byte
// blocks, is found first; a run without one ends at the text's end.
TEST(Text, StringRunEndFindsTheFirstStop) {
  const std::string stops[] = {"\"", "\\", std::string(1, '\0'), "\x1f", "\n"};
  for (size_t len : {0u, 1u, 15u, 16u, 17u, 33u, 40u}) {
    const std::string plain(len, 'a');
    for (bool high : {false, true}) {
      EXPECT_EQ(core::StringRunEnd(plain, 0, high), len);
      for (size_t at = 0; at < len; ++at) {
        for (const std::string& stop : stops) {
          std::string s = plain;
          s[at] = stop[0];
          if (at + 1 < len) s[at + 1] = '"';  // a later stop is not the first
          EXPECT_EQ(core::StringRunEnd(s, 0, high), at) << len << " " << at;
          EXPECT_EQ(core::StringRunEnd(s, at + 1, high), at + 1 < len ? at + 1 : len);
        }
        std::string withHigh = plain;
        withHigh[at] = '\xc3';
        EXPECT_EQ(core::StringRunEnd(withHigh, 0, high), high ? at : len) << len << " " << at;
        for (const char html : {'<', '>', '&'}) {
          std::string withHtml = plain;
          withHtml[at] = html;
          EXPECT_EQ(core::StringRunEnd(withHtml, 0, high, /*stopAtHtml=*/true), at) << len << " " << at;
          EXPECT_EQ(core::StringRunEnd(withHtml, 0, high), len) << len << " " << at;
        }
      }
    }
  }
  // A space and the byte after 0x1f are plain; DEL is plain too.
  EXPECT_EQ(core::StringRunEnd(" !\x7f", 0, true), 3u);
}
