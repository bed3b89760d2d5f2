/*
 * Checks reading and writing of JSON, mostly by comparing encoded text, because that also shows
 * key order and number form. Plain parsing comes first, then the options for numbers, escaping and
 * indentation. The last two tests hold ParseKeeping and ParseElements against Parse, in their
 * results and in their error messages, so a change to one reader has to be matched in the others.
 */
#include "internal/core/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace core {
namespace {

TEST(Json, ParseSortsKeysAndLastDuplicateWins) {
  Json v = Parse(R"({"b":1,"a":{"z":true,"y":null},"b":2})");
  EXPECT_EQ(Encode(v), R"({"a":{"y":null,"z":true},"b":2})");
}

// A record built in code keeps insertion order, unlike a parsed one. Sorting happens at encoding
// and only on request.
TEST(Json, RecordsBuiltInCodeKeepFieldOrderUnlessSorted) {
  Json v = Json::object();
  v["name"] = "tank";
  v["bytes"] = 3;
  EXPECT_EQ(Encode(v), R"({"name":"tank","bytes":3})");
  EncodeOptions sorted;
  sorted.sortKeys = true;
  EXPECT_EQ(Encode(v, sorted), R"({"bytes":3,"name":"tank"})");
}

TEST(Json, KeptNumberTextRoundTrips) {
  ParseOptions keep;
  // With this option a number keeps its source text, so forms such as 0.10 and integers beyond 64
  // bits come out unchanged.
  keep.keepNumberText = true;
  for (const char* text : {"1.0e3", "-0", "12345678901234567890123", "0.10", "1E+2"}) {
    SCOPED_TRACE(text);
    Json v = Parse(std::string("[") + text + "]", keep);
    EXPECT_TRUE(IsRawNumber(v[0]));
    EXPECT_EQ(Encode(v), std::string("[") + text + "]");
    // The number can still be read as a value although it is stored as text.
    EXPECT_TRUE(NumberValue(v[0]).has_value());
  }
}

// The exponent form begins at 1e21 and at 1e-7. Between them, 1e20 and 0.000001 are written out in
// full.
TEST(Json, DoublesWriteShortestWireForm) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {5, "5"},        {0.1, "0.1"},           {1e20, "100000000000000000000"},
      {1e21, "1e+21"}, {1e-6, "0.000001"},     {1e-7, "1e-7"},
      {-2.5, "-2.5"},  {1234567.0, "1234567"}, {1.8446744073709552e19, "18446744073709552000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Encode(Json(c.in)), c.want);
  }
  // JSON has no form for NaN, so encoding it is an error.
  EXPECT_THROW(Encode(Json(std::nan(""))), Error);
}

TEST(Json, StringEscapingPerUse) {
  Json v = "a<b>&c\"\\\n\x01\u2028";
  EXPECT_EQ(Encode(v), R"("a\u003cb\u003e\u0026c\"\\\n\u0001\u2028")");
  EncodeOptions plain;
  // Only <, > and & are affected by this option. U+2028 and control characters are escaped either
  // way.
  plain.escapeHtml = false;
  EXPECT_EQ(Encode(v, plain), R"("a<b>&c\"\\\n\u0001\u2028")");
}

TEST(Json, InvalidUtf8IsReplacedNotThrown) {
  EXPECT_EQ(Encode(Json(std::string("ok\xff"))), R"("ok\ufffd")");
  Json parsed = Parse("\"a\xc3\"");
  // The byte C3 announces a second byte that never comes, so it is replaced by U+FFFD.
  EXPECT_EQ(parsed.get<std::string>(), "a\xEF\xBF\xBD");
  // A surrogate pair joins into one four-byte character, while the half on its own becomes U+FFFD.
  EXPECT_EQ(Parse(R"("\ud83d\ude00 \ud800")").get<std::string>(), "\xF0\x9F\x98\x80 \xEF\xBF\xBD");
}

TEST(Json, IndentWithPrefix) {
  Json v = Parse(R"({"a":[1,{}],"b":[]})");
  EncodeOptions o;
  o.indent = true;
  o.prefix = "    ";
  // The prefix goes in front of each line but the first, so "a" stands at 4 + 2 = 6 spaces. Empty
  // lists and objects stay on one line.
  EXPECT_EQ(Encode(v, o), "{\n      \"a\": [\n        1,\n        {}\n      ],\n      \"b\": []\n    }");
  EXPECT_EQ(EncodeIndented(Parse("[1]")), "[\n  1\n]");
}

TEST(Json, RejectsAnythingButOneDocument) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "unexpected end of JSON input (at offset 0)"},
      {"  ", "unexpected end of JSON input (at offset 2)"},
      {"{} {}", "invalid character '{' after top-level value (at offset 3)"},
      {"[1,]", "invalid character ']' looking for beginning of value (at offset 3)"},
      {"01", "invalid character '1' after top-level value (at offset 1)"},
      {"\"a\nb\"", "invalid character '\\x0a' in string literal (at offset 2)"},
      {"nul", "unexpected end of JSON input (at offset 3)"},
      {"1e999", "cannot read number 1e999 as a double (at offset 0)"},
  };
  // Offsets count from 0. In "01" the 0 is already a whole value, which makes the 1 at offset 1
  // trailing text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    try {
      Parse(c.in);
      // Reached only when Parse accepts the input. Without it such a case would pass unnoticed.
      ADD_FAILURE() << "parsed";
    } catch (const JsonParseError& e) {
      EXPECT_EQ(e.message(), c.want);
    }
  }
  EXPECT_FALSE(TryParse("[[[").has_value());
  ParseOptions shallow;
  shallow.maxDepth = 3;
  // Four nested lists exceed the depth of 3, though the text is otherwise valid.
  EXPECT_FALSE(TryParse("[[[[1]]]]", shallow).has_value());
  // A number too small for a double becomes 0, whereas one too large is refused, as in the 1e999
  // case.
  EXPECT_EQ(Parse("1e-400").get<double>(), 0.0);
}

// ParseKeeping must give what Parse gives with the unkept members dropped,
// for every kind of number, string and nesting; the filler row makes each
// reply a large one.
TEST(Json, ParseKeepingEqualsParseWithoutUnkeptMembers) {
  const std::string filler = R"({"name":"filler","pad":")" + std::string(70000, 'x') + R"("})";
  const std::vector<std::string_view> keep = {"name", "used", "n"};
  // The expected result is built the slow way: parse everything, then copy the wanted members.
  // Filtering applies only to the direct members of each row, so objects inside a kept member stay
  // whole.
  const auto reference = [&](const std::string& text) {
    Json doc = Parse(text);
    for (Json& row : doc) {
      // Rows that aren't objects have no members to drop and are left as they are.
      if (!row.is_object()) continue;
      Json kept = Json::object();
      for (auto it = row.begin(); it != row.end(); ++it) {
        if (std::find(keep.begin(), keep.end(), it.key()) != keep.end()) kept[it.key()] = it.value();
      }
      row = kept;
    }
    return Encode(doc);
  };
  const std::vector<std::string> rows = {
      R"({"used":{"z":1,"a":[2,{"y":1,"b":0}]},"name":"b","other":1,"name":"a"})",  // order, repeats
      R"({"n":-0})",
      R"({"n":-0.0,"x":-0})",
      R"({"n":1e-400,"m":-1e-400})",
      R"({"n":18446744073709551615,"m":-9223372036854775808,"k":9007199254740993})",
      R"({"n":0.1,"m":1.7976931348623157e308,"k":5e-324})",
      R"({"name":"\u00e9\ud83d\ude00\t\"","n":"snap-0"})",
      R"(null)",
      R"(7)",
      R"("text")",
      R"([{"name":1}])",
      R"({"s":"\u00e9\"\\\/\b\f\n\r\t\ud83d\ude00\ud800x\udc00","name":"a","t":{"k\"":["\ud800\u0041"]}})",
      "{\"s\":\"\xff\xe2\x80\",\"name\":\"\xc3\xa9\"}",
  };
  for (const std::string& row : rows) {
    const std::string text = "[" + filler + "," + row + "]";
    EXPECT_EQ(Encode(ParseKeeping(text, keep)), reference(text)) << row;
    // ParseElements hands over the same elements, each with a text that
    // reads back to it.
    Json elements = Json::array();
    // For a list the elements go to the callback, and the return value is just an empty list.
    EXPECT_EQ(ParseElements(text, keep,
                            [&](Json&& v, std::string_view t) {
                              // The element's text is put back into brackets because members are
                              // dropped only in the rows of a list. The comparison has to come
                              // before v is moved away on the next line.
                              EXPECT_EQ(Encode(ParseKeeping("[" + std::string(t) + "]", keep)[0]), Encode(v)) << row;
                              elements.push_back(std::move(v));
                            }),
              Json::array());
    EXPECT_EQ(Encode(elements), reference(text)) << row;
  }
  // Not a list: read whole.
  const std::string object = R"({"pad":")" + std::string(70000, 'x') + R"(","b":{"d":1,"c":2}})";
  // pad isn't among the kept names, yet it must survive, since a top-level object isn't filtered.
  EXPECT_EQ(Encode(ParseKeeping(object, keep)), Encode(Parse(object)));
  // The callback must not run at all here, and the document comes back as the return value.
  EXPECT_EQ(Encode(ParseElements(object, keep, [](Json&&, std::string_view) { ADD_FAILURE(); })),
            Encode(Parse(object)));
}

// Some of these inputs are valid. Each text is run through all three readers, and either the
// encoded value or the error message is kept, so the outcomes can be compared whichever way they
// go.
TEST(Json, ParseKeepingFailsLikeParse) {
  const std::string pad = std::string(70000, ' ');
  const std::vector<std::string> bad = {
      "[1 2]" + pad,
      "[1e400]" + pad,
      "[123456789012345678901234567890]" + pad,  // read as a double by Parse
      "[\"\\ud800\"]" + pad,                     // lone surrogates become U+FFFD
      "[\"\xff\"]" + pad,                        // so does invalid UTF-8
      "[\"a\x01\"]" + pad,
      "[] x" + pad,
      std::string(995, '[') + std::string(995, ']') + pad,
      std::string(1001, '[') + std::string(1001, ']') + pad,
      // Faults inside members that are not kept are found all the same.
      "[{\"b\":[1 2]}]" + pad,
      "[{\"b\":{\"x\" 1}}]" + pad,
      "[{\"b\":{\"x\":1,}}]" + pad,
      "[{\"b\":{1:2}}]" + pad,
      "[{\"b\":[1,]}]" + pad,
      "[{\"b\":tru}]" + pad,
      "[{\"b\":\"\\q\"}]" + pad,
      "[{\"b\":\"\\ud800\\uzz\"}]" + pad,
      "[{\"b\":{\"k\x01\":1}}]" + pad,
      "[{\"b\":\"open" + pad,
      "[{\"b\":{\"x\":1}" + pad,
      "[{\"b\":" + std::string(999, '[') + std::string(999, ']') + "}]" + pad,
  };
  for (const std::string& text : bad) {
    std::string want, got;
    try {
      want = Encode(Parse(text));
    } catch (const JsonParseError& e) {
      want = e.message();
    }
    try {
      got = Encode(ParseKeeping(text, std::vector<std::string_view>{"a"}));
    } catch (const JsonParseError& e) {
      got = e.message();
    }
    // The text is cut to 40 characters, because the padding would otherwise fill the failure
    // output.
    EXPECT_EQ(got, want) << text.substr(0, 40);
    std::string elements;
    try {
      Json list = Json::array();
      const Json other = ParseElements(text, std::vector<std::string_view>{"a"},
                                       [&](Json&& v, std::string_view) { list.push_back(v); });
      // An empty return value means that the elements went to the callback, so the collected list
      // is the result to compare.
      elements = Encode(other.empty() ? list : other);
    } catch (const JsonParseError& e) {
      elements = e.message();
    }
    EXPECT_EQ(elements, want) << text.substr(0, 40);
  }
}

}  // namespace
}  // namespace core
