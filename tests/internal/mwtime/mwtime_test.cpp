/*
 * Runs a table of JSON values through Normalize and compares both the text and the Unix seconds it
 * returns. Accepted values come back as UTC text with whole seconds, while rejected ones keep
 * their own text, or compact JSON, with 0 seconds. The table passes a fixed current time so that
 * the window's edges can be tested to the second; the last test leaves that argument out.
 */
#include "internal/mwtime/mwtime.h"

#include <gtest/gtest.h>

namespace {

using core::Json;

// A fixed "now" (2024-01-01T00:00:00Z) so the window's upper end is known.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1704067200));
// 3650 days of 86400 seconds, not ten calendar years: the leap days of 2024, 2028 and 2032 make
// the window end on 2033-12-29 instead of 2034-01-01.
const int64_t kLastSecond = 1704067200 + 3650LL * 86400;

struct Case {
  const char* name;
  Json value;
  std::string wantText;
  // 0 stands for a value that was not accepted as a time.
  int64_t wantSeconds;
};

TEST(NormalizeTest, ReadsTimesAndRejectsImplausibleValues) {
  // Numbers from 1e12 up count as milliseconds. 946684800000 is below that, so it is read as
  // seconds, lands far beyond the window and is rejected, although as milliseconds it would be the
  // window's start. Fractions are cut, not rounded: 1700000000.9 gives 1700000000.
  const Case cases[] = {
      {"seconds", Json(1700000000), "2023-11-14T22:13:20Z", 1700000000},
      {"milliseconds", Json(1700000000000.0), "2023-11-14T22:13:20Z", 1700000000},
      {"fractional seconds", Json(1700000000.9), "2023-11-14T22:13:20Z", 1700000000},
      {"fractional milliseconds", Json(1700000000999.9), "2023-11-14T22:13:20Z", 1700000000},
      {"$date object", Json::parse(R"({"$date": 1700000000000})"), "2023-11-14T22:13:20Z", 1700000000},
      {"$date with other members", Json::parse(R"({"x": 1, "$date": 1700000000000})"), "2023-11-14T22:13:20Z",
       1700000000},
      {"object without $date", Json::parse(R"({"b": 2, "a": 1700000000})"), R"({"a":1700000000,"b":2})", 0},
      {"numeric text", Json("1700000000"), "2023-11-14T22:13:20Z", 1700000000},
      {"numeric text in milliseconds", Json("1.7e12"), "2023-11-14T22:13:20Z", 1700000000},
      {"RFC 3339 with offset", Json("2023-11-14T23:13:20+01:00"), "2023-11-14T22:13:20Z", 1700000000},
      {"RFC 3339 with fraction", Json("2023-11-14T22:13:20.75Z"), "2023-11-14T22:13:20Z", 1700000000},
      {"no zone is UTC", Json("2023-11-14T22:13:20"), "2023-11-14T22:13:20Z", 1700000000},
      {"blank instead of T", Json("2023-11-14 22:13:20"), "2023-11-14 22:13:20", 0},
      {"impossible date", Json("2023-02-30T00:00:00Z"), "2023-02-30T00:00:00Z", 0},
      {"window start", Json(946684800), "2000-01-01T00:00:00Z", 946684800},
      {"before the window", Json(946684799), "946684799", 0},
      {"date before the window", Json("1999-12-31T23:59:59Z"), "1999-12-31T23:59:59Z", 0},
      {"start in milliseconds reads as seconds", Json(946684800000.0), "946684800000", 0},
      {"1e12 is milliseconds", Json(1e12), "2001-09-09T01:46:40Z", 1000000000},
      {"window end", Json(kLastSecond), "2033-12-29T00:00:00Z", kLastSecond},
      {"after the window", Json(kLastSecond + 1), std::to_string(kLastSecond + 1), 0},
      {"year 2100", Json(4102444800), "4102444800", 0},
      {"zero", Json(0), "0", 0},
      {"negative", Json(-1700000000), "-1700000000", 0},
      {"rejected numeric text is not tried as a date", Json("12"), "12", 0},
      {"boolean", Json(true), "true", 0},
      {"list", Json::parse("[1700000000]"), "[1700000000]", 0},
      {"null", Json(nullptr), "", 0},
      {"$date null", Json::parse(R"({"$date": null})"), "", 0},
      {"other text", Json("yesterday"), "yesterday", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.value.dump());
    auto got = mwtime::Normalize(c.value, kNow);
    EXPECT_EQ(got.text, c.wantText);
    EXPECT_EQ(got.seconds, c.wantSeconds);
  }
}

// Without a second argument the window follows the real clock, so these two values lie far from
// its edges.
TEST(NormalizeTest, UsesTheCurrentTimeForTheWindow) {
  EXPECT_EQ(mwtime::Normalize(Json(1700000000)).seconds, 1700000000);
  EXPECT_EQ(mwtime::Normalize(Json(4102444800)).seconds, 0);
}

}  // namespace
