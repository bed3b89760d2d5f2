/*
 * Checks the scrub scheduling helpers with the current time passed in, so results do not depend on
 * the real clock. A cron schedule is a JSON object of text fields, which the helpers turn into a
 * readable label or into the next tick, written in a given zone or in UTC. Later tests combine
 * that tick with the end of the last finished scrub and a threshold in days to estimate when a
 * scrub can start. Zone names are looked up in a database, and nasTimezone is driven by a scripted
 * caller.
 */
#include <date/date.h>
#include <gtest/gtest.h>

#include <limits>

#include "families/common/schedule.h"
#include "internal/core/context.h"
#include "storage_fakes.h"

namespace tools {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Clock parts are added to midnight as durations, so an hour of 24 would carry into the next day
// instead of being refused.
Instant utc(int y, unsigned m, unsigned d, int h = 0, int mi = 0, int s = 0, int64_t ns = 0) {
  return Instant(date::sys_days(date::year(y) / m / d)) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(ns);
}

// The month comes last so that it can default to "*". Five texts passed in the usual cron order
// would swap dow and month.
core::Json sched(std::string minute, std::string hour, std::string dom, std::string dow, std::string month = "*") {
  return {{"minute", minute}, {"hour", hour}, {"dom", dom}, {"month", month}, {"dow", dow}};
}

// The label depends on which fields are exactly "*". A set dow alone gives weekly, a set dom alone
// monthly, and both together fall through to daily, as do missing fields, because an empty text is
// not "*". Texts are copied unpadded, so "2" and "0" print as 2:0. The day name needs an exact
// match, so "01" and "1-5" leave it blank, while the ordinal suffix follows the leading number:
// "1,15" reads as 1 and gets "st".
TEST(FormatCronSchedule, DescribesEachKindOfSchedule) {
  const struct {
    core::Json schedule;
    std::string want;
  } cases[] = {
      {sched("0", "2", "*", "0"), "Weekly on Sunday at 2:0"},
      {sched("00", "00", "*", "7"), "Weekly on Sunday at 00:00"},
      {sched("0", "2", "*", "6"), "Weekly on Saturday at 2:0"},
      {sched("0", "2", "*", "1-5"), "Weekly on  at 2:0"},
      {sched("0", "2", "*", "01"), "Weekly on  at 2:0"},
      {sched("0", "3", "15", "*"), "Monthly on 15th at 3:0"},
      {sched("0", "3", "22", "*"), "Monthly on 22nd at 3:0"},
      {sched("0", "3", "23", "*"), "Monthly on 23rd at 3:0"},
      {sched("0", "3", "31", "*"), "Monthly on 31st at 3:0"},
      {sched("0", "3", "11", "*"), "Monthly on 11th at 3:0"},
      {sched("0", "3", "1,15", "*"), "Monthly on 1,15st at 3:0"},
      {sched("0", "3", "L", "*"), "Monthly on Lth at 3:0"},
      {sched("30", "3", "1", "1"), "Daily at 3:30"},
      {sched("0", "2", "*", "*", "6"), "Daily at 2:0"},
      {sched("30", "*", "*", "*"), "Hourly at :30"},
      {sched("*", "*", "*", "*"), "Custom: * * * * *"},
      {sched("*", "4", "*", "*", "2"), "Custom: * 4 * * *"},
      {core::Json::object(), "Daily at :"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schedule.dump());
    EXPECT_EQ(formatCronSchedule(&c.schedule), c.want);
  }
  EXPECT_EQ(formatCronSchedule(nullptr), "Daily at :");
}

// Leading blanks are skipped, a sign is accepted, and reading stops at the first other character.
// Text without leading digits gives 0. So does a number too large for int64_t, which is not
// clamped, though both limits are read exactly.
TEST(LeadingNumber, ReadsLikeScanf) {
  const struct {
    std::string text;
    int64_t want;
  } cases[] = {
      {"02", 2},
      {"1,15", 1},
      {"*", 0},
      {"*/5", 0},
      {"mon", 0},
      {"", 0},
      {"  7x", 7},
      {"-3", -3},
      {"+4", 4},
      {"99999999999999999999", 0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(leadingNumber(c.text), c.want);
  }
}

// A weekly tick equal to now counts as past and moves on seven days, while a daily tick equal to
// now is kept. Fields are read by their leading number, so an hour of "*" means 0 and the hourly
// case runs at 00:30. Days beyond a month's end roll over: on 31 May at 03:00 the tick has passed,
// 31 June is tried next, and that is 1 July.
TEST(CalculateNextRun, StepsToTheNextTickInUtc) {
  const struct {
    std::string name;
    core::Json schedule;
    Instant now;
    std::string want;
  } cases[] = {
      // 2025-06-01 is a Sunday.
      {"weekly just past the tick", sched("0", "10", "*", "0"), utc(2025, 6, 1, 10, 0, 30), "2025-06-08T10:00:00Z"},
      {"weekly before the tick", sched("0", "10", "*", "0"), utc(2025, 6, 1, 9, 59, 59), "2025-06-01T10:00:00Z"},
      {"weekly dow 7 is Sunday", sched("0", "10", "*", "7"), utc(2025, 6, 1, 10, 0, 30), "2025-06-08T10:00:00Z"},
      {"weekly at the tick minute", sched("0", "10", "*", "0"), utc(2025, 6, 1, 10, 0, 0), "2025-06-08T10:00:00Z"},
      {"weekly range reads Monday", sched("0", "2", "*", "1-5"), utc(2025, 6, 1, 12), "2025-06-02T02:00:00Z"},
      {"daily exactly at the tick", sched("0", "2", "*", "*"), utc(2025, 6, 1, 2), "2025-06-01T02:00:00Z"},
      {"daily half a second late", sched("0", "2", "*", "*"), utc(2025, 6, 1, 2, 0, 0, 500000000),
       "2025-06-02T02:00:00Z"},
      {"daily ignores the month", sched("0", "2", "*", "*", "12"), utc(2025, 6, 1, 3), "2025-06-02T02:00:00Z"},
      {"both dom and dow set is daily", sched("30", "3", "1", "1"), utc(2025, 6, 10, 4), "2025-06-11T03:30:00Z"},
      {"hourly runs at hour 0", sched("30", "*", "*", "*"), utc(2025, 6, 1, 5), "2025-06-02T00:30:00Z"},
      {"missing members mean midnight", core::Json::object(), utc(2025, 6, 1, 5), "2025-06-02T00:00:00Z"},
      {"monthly day 31 in April", sched("0", "2", "31", "*"), utc(2025, 4, 10), "2025-05-01T02:00:00Z"},
      {"monthly day 31 of June rolls over", sched("0", "2", "31", "*"), utc(2025, 5, 31, 3), "2025-07-01T02:00:00Z"},
      {"monthly into the next year", sched("0", "2", "15", "*"), utc(2025, 12, 20), "2026-01-15T02:00:00Z"},
      {"hour 24 carries into the next day", sched("0", "24", "*", "*"), utc(2025, 6, 1, 5), "2025-06-02T00:00:00Z"},
      {"absurd numbers stay finite", sched("99999999999", "99999999", "*", "*"), utc(2025, 6, 1),
       "2141-05-25T02:40:00Z"},
  };
  // The last row fits a cap of 1,000,000 on both fields: that many hours plus that many minutes
  // make 42,361 days, 2 hours and 40 minutes, which leads from 2025-06-01 to 2141-05-25 02:40.
  // Uncapped, the sum would leave the clock's range.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(calculateNextRun(&c.schedule, c.now), c.want);
  }
  EXPECT_EQ(calculateNextRun(nullptr, utc(2025, 6, 1, 5)), "2025-06-02T00:00:00Z");
}

// The zone decides which calendar day is today and which offset is written. Ticks are built from
// local wall time, so 02:00 stays 02:00 while the offset changes with the season.
TEST(CalculateNextRun, WorksInTheApplianceZone) {
  const std::optional<Location> berlin = Location::Load("Europe/Berlin");
  ASSERT_TRUE(berlin.has_value());
  const core::Json daily = sched("0", "2", "*", "*");
  // 00:30Z is 02:30 in Berlin in summer: today's 02:00 has passed.
  EXPECT_EQ(calculateNextRun(&daily, utc(2025, 6, 1, 0, 30), &*berlin), "2025-06-02T02:00:00+02:00");
  // In winter 00:30Z is 01:30 there: today's tick is still ahead.
  EXPECT_EQ(calculateNextRun(&daily, utc(2025, 1, 10, 0, 30), &*berlin), "2025-01-10T02:00:00+01:00");
  // 23:30Z on Saturday is already Sunday in Berlin.
  const core::Json sunday = sched("0", "10", "*", "0");
  EXPECT_EQ(calculateNextRun(&sunday, utc(2025, 5, 31, 23, 30), &*berlin), "2025-06-01T10:00:00+02:00");
}

// The inclusive search matters to the threshold estimate, whose earliest permitted start can
// itself be a tick. The weekly rule of calculateNextRun would skip that tick and land a week late.
TEST(NextCronAtOrAfter, CountsATickExactlyAtTheReference) {
  const core::Json sunday = sched("0", "10", "*", "0");
  EXPECT_EQ(nextCronAtOrAfter(&sunday, utc(2025, 6, 1, 10)), "2025-06-01T10:00:00Z");
  EXPECT_EQ(calculateNextRun(&sunday, utc(2025, 6, 1, 10)), "2025-06-08T10:00:00Z");
}

// Fractions are cut, not rounded: 999999999 ns past midnight still prints 00:00:00. Without a zone
// the text is UTC and ends in Z rather than +00:00.
TEST(FormatInLocation, WritesWholeSecondsWithTheOffset) {
  const std::optional<Location> ny = Location::Load("America/New_York");
  const std::optional<Location> kolkata = Location::Load("Asia/Kolkata");
  ASSERT_TRUE(ny && kolkata);
  const Instant t = utc(2025, 6, 1, 0, 0, 0, 999999999);
  EXPECT_EQ(formatInLocation(t), "2025-06-01T00:00:00Z");
  EXPECT_EQ(formatInLocation(t, &*ny), "2025-05-31T20:00:00-04:00");
  EXPECT_EQ(formatInLocation(t, &*kolkata), "2025-06-01T05:30:00+05:30");
  EXPECT_EQ(formatInLocation(int64_t{0}), "1970-01-01T00:00:00Z");
  // Any second from the appliance formats without overflowing.
  EXPECT_FALSE(formatInLocation(std::numeric_limits<int64_t>::max(), &*ny).empty());
  EXPECT_FALSE(formatInLocation(std::numeric_limits<int64_t>::min()).empty());
}

// Some rejected names would open a real file if simply joined to the database directory:
// "Europe/../UTC" and "Europe//Berlin" resolve to zones, and zone.tab is a table that usually lies
// beside them. The plus sign in "Etc/GMT+5" must stay allowed.
TEST(LocationLoad, LooksNamesUpOnlyInTheDatabase) {
  for (const char* name : {"UTC", "Europe/Berlin", "America/Argentina/Buenos_Aires", "Etc/GMT+5"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(Location::Load(name).has_value());
  }
  for (const char* name : {"", "Mars/Olympus_Mons", "../../../etc/passwd", "/etc/localtime", "Europe/../UTC",
                           "Europe//Berlin", "Europe/Berlin\n", "zone.tab"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(Location::Load(name).has_value());
  }
}

// Each failure row must yield a complete UTC zone, with flag, name and loaded location agreeing,
// so a caller can format times without handling an error first. The final case shows that the
// lookup costs one call with an empty argument array.
TEST(NasTimezone, FallsBackToUtc) {
  const struct {
    std::string name;
    std::function<void(testing::ScriptedCaller&)> setup;
  } cases[] = {
      {"failed call", [](auto& c) { c.Fail("system.info", "connection lost"); }},
      {"no object", [](auto& c) { c.Reply("system.info", core::Json::array()); }},
      {"no timezone",
       [](auto& c) {
         c.Reply("system.info", core::Json{{"hostname", "nas"}});
       }},
      {"timezone no text",
       [](auto& c) {
         c.Reply("system.info", core::Json{{"timezone", 5}});
       }},
      {"empty timezone",
       [](auto& c) {
         c.Reply("system.info", core::Json{{"timezone", ""}});
       }},
      {"unknown zone",
       [](auto& c) {
         c.Reply("system.info", core::Json{{"timezone", "Mars/Base"}});
       }},
      {"path",
       [](auto& c) {
         c.Reply("system.info", core::Json{{"timezone", "../../etc/passwd"}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScriptedCaller caller;
    c.setup(caller);
    const NasZone z = nasTimezone(core::Context::Background(), caller);
    EXPECT_TRUE(z.fallback);
    EXPECT_EQ(z.name, "UTC");
    EXPECT_EQ(z.location.Name(), "UTC");
  }
  testing::ScriptedCaller caller;
  caller.Reply("system.info", core::Json{{"timezone", "Europe/Berlin"}});
  const NasZone z = nasTimezone(core::Context::Background(), caller);
  EXPECT_FALSE(z.fallback);
  EXPECT_EQ(z.name, "Europe/Berlin");
  EXPECT_EQ(formatInLocation(utc(2025, 6, 1), &z.location), "2025-06-01T02:00:00+02:00");
  ASSERT_EQ(caller.Calls().size(), 1u);
  EXPECT_EQ(caller.Calls()[0].second, core::Json::array());
}

core::Json poolWithScan(core::Json scan) { return {{"name", "tank"}, {"scan", std::move(scan)}}; }

// The function must be SCRUB, the state FINISHED and the $date a number. A resilver or a canceled
// scrub can carry an end time too, so the time alone proves nothing.
TEST(LastFinishedScrubEnd, OnlyForAFinishedScrub) {
  // Milliseconds since 1970, held as a double. The expected result is in whole seconds, so the
  // trailing 345 ms are dropped.
  const core::Json end = {{"$date", 1748757612345.0}};
  EXPECT_EQ(lastFinishedScrubEnd(poolWithScan({{"function", "SCRUB"}, {"state", "FINISHED"}, {"end_time", end}})),
            Instant(seconds(1748757612)));
  const core::Json none[] = {
      poolWithScan({{"function", "RESILVER"}, {"state", "FINISHED"}, {"end_time", end}}),
      poolWithScan({{"function", "SCRUB"}, {"state", "SCANNING"}, {"end_time", end}}),
      poolWithScan({{"function", "SCRUB"}, {"state", "CANCELED"}, {"end_time", end}}),
      poolWithScan({{"function", "SCRUB"}, {"state", "FINISHED"}, {"end_time", nullptr}}),
      poolWithScan({{"function", "SCRUB"}, {"state", "FINISHED"}, {"end_time", {{"$date", "x"}}}}),
      poolWithScan(nullptr),
      core::Json::object(),
  };
  for (const auto& pool : none) {
    SCOPED_TRACE(pool.dump());
    EXPECT_FALSE(lastFinishedScrubEnd(pool).has_value());
  }
  // A $date far outside the clock's range is clamped, not overflowed.
  EXPECT_TRUE(lastFinishedScrubEnd(
                  poolWithScan({{"function", "SCRUB"}, {"state", "FINISHED"}, {"end_time", {{"$date", 1e300}}}}))
                  .has_value());
}

// A scrub is recent while its age is below (threshold - 1) * 24 hours. For 7 the limit is 144
// hours: an age of 143 is recent, exactly 144 is not. Thresholds of 1 or lower leave no window for
// a past scrub. An end in the future has a negative age and counts as recent for threshold 2. The
// largest threshold must not overflow when converted.
TEST(LastScrubWithinThreshold, CountsThresholdMinusOneDays) {
  const Instant now = utc(2025, 6, 10, 12);
  const struct {
    std::string name;
    std::optional<Instant> end;
    int64_t threshold;
    bool want;
  } cases[] = {
      {"5d23h under threshold 7", now - hours(5 * 24 + 23), 7, true},
      {"exactly 6 days", now - hours(6 * 24), 7, false},
      {"one nanosecond under 6 days", now - hours(6 * 24) + nanoseconds(1), 7, true},
      {"threshold 1", now - hours(1), 1, false},
      {"threshold 0", now - hours(1), 0, false},
      {"negative threshold", now - hours(1), -5, false},
      {"no end", std::nullopt, 7, false},
      {"largest threshold", now - hours(24 * 365 * 200), std::numeric_limits<int64_t>::max(), true},
      {"end in the future", now + hours(1), 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lastScrubWithinThresholdAt(c.end, c.threshold, now), c.want);
  }
}

// The figures fit 500 MiB per second, or 1,887,436,800,000 bytes an hour, with the fraction cut
// and a minimum of 1. For example, 10,995,116,277,760 bytes come to about 5.8 hours and give 5.
TEST(EstimateScrubDuration, WholeHoursAtLeastOne) {
  const struct {
    int64_t bytes;
    int64_t want;
  } cases[] = {
      {0, 1},
      {-5, 1},
      {1887436800000, 1},
      {3774873600000, 2},
      {10995116277760, 5},
      {std::numeric_limits<int64_t>::max(), 4886718},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(estimateScrubDuration(c.bytes), c.want);
  }
}

// A missing or textual size gives no value instead of 0, so unknown stays distinct from empty. A
// double beyond int64_t is clamped to the maximum.
TEST(PoolSizeBytes, ReadsANumberOnly) {
  const core::Json sized = {{"size", 1099511627776.0}};
  const core::Json text = {{"size", "1T"}};
  const core::Json huge = {{"size", 1e30}};
  EXPECT_EQ(poolSizeBytes(&sized), 1099511627776);
  EXPECT_FALSE(poolSizeBytes(&text).has_value());
  EXPECT_FALSE(poolSizeBytes(nullptr).has_value());
  EXPECT_EQ(poolSizeBytes(&huge), std::numeric_limits<int64_t>::max());
}

// A disabled schedule gives nothing, and a running scrub gives a note without a time. Otherwise
// the search for a tick starts at the later of now and end + (threshold - 1) days, or at now if no
// end is known.
TEST(EstimateNextScrub, FollowsEnabledRunningAndTheThresholdWindow) {
  const core::Json sunday = sched("0", "2", "*", "0");
  const Instant now = utc(2025, 6, 3, 12);  // a Tuesday
  const std::string windowNote =
      "Earliest possible start: first cron tick on or after last finished scrub end + (threshold-1)*24h; may be "
      "later on Velmora 25.x or if create/import/scrub activity falls in the window";

  EXPECT_FALSE(estimateNextScrub(&sunday, now, nullptr, false, 35, std::nullopt, false).present);

  ScrubEstimate running = estimateNextScrub(&sunday, now, nullptr, true, 35, std::nullopt, true);
  EXPECT_TRUE(running.present);
  EXPECT_EQ(running.estimate, "");
  EXPECT_EQ(running.note, "A scrub is currently running; the next cron tick is skipped");

  ScrubEstimate noEnd = estimateNextScrub(&sunday, now, nullptr, true, 35, std::nullopt, false);
  EXPECT_EQ(noEnd.estimate, "2025-06-08T02:00:00Z");
  EXPECT_EQ(noEnd.note,
            "Earliest possible start (next cron tick); may be later if the pool was created, imported, or scrubbed "
            "within the threshold window");

  // Threshold 1 adds zero days, so the bound lies an hour before now and the next Sunday applies.
  // The window note still appears because an end is known.
  ScrubEstimate low = estimateNextScrub(&sunday, now, nullptr, true, 1, now - hours(1), false);
  EXPECT_EQ(low.estimate, "2025-06-08T02:00:00Z");
  EXPECT_EQ(low.note, windowNote);

  // Ended Sunday 2025-06-01 02:00; threshold 15: not before 2025-06-15 02:00,
  // which is itself a tick.
  ScrubEstimate window = estimateNextScrub(&sunday, now, nullptr, true, 15, utc(2025, 6, 1, 2), false);
  EXPECT_EQ(window.estimate, "2025-06-15T02:00:00Z");
  EXPECT_EQ(window.note, windowNote);

  // The window already over: the next tick from now.
  ScrubEstimate past = estimateNextScrub(&sunday, now, nullptr, true, 2, utc(2025, 5, 1), false);
  EXPECT_EQ(past.estimate, "2025-06-08T02:00:00Z");

  // A threshold beyond any clock: clamped, still a time text.
  ScrubEstimate huge =
      estimateNextScrub(&sunday, now, nullptr, true, std::numeric_limits<int64_t>::max(), utc(2025, 6, 1), false);
  EXPECT_TRUE(huge.present);
  // 2262 is the last year that a signed 64-bit count of nanoseconds since 1970 can reach.
  EXPECT_EQ(huge.estimate.substr(0, 4), "2262");
}

// A part that is not present leaves no key at all, rather than an empty text. The argument order
// differs from estimateNextScrub: here enabled and threshold come before the zone and now.
TEST(AttachNextScrubEstimate, AddsOnlyWhatIsPresent) {
  const core::Json daily = sched("0", "2", "*", "*");
  const Instant now = utc(2025, 6, 3, 12);
  core::Json disabled = core::Json::object();
  attachNextScrubEstimate(disabled, &daily, false, 35, nullptr, now, std::nullopt, false);
  EXPECT_EQ(disabled, core::Json::object());

  core::Json running = core::Json::object();
  attachNextScrubEstimate(running, &daily, true, 35, nullptr, now, std::nullopt, true);
  EXPECT_EQ(running,
            (core::Json{{"next_scrub_estimate_note", "A scrub is currently running; the next cron tick is skipped"}}));

  core::Json idle = core::Json::object();
  attachNextScrubEstimate(idle, &daily, true, 35, nullptr, now, std::nullopt, false);
  EXPECT_EQ(idle["next_scrub_estimate"], "2025-06-04T02:00:00Z");
  EXPECT_TRUE(idle.contains("next_scrub_estimate_note"));
}

}  // namespace
}  // namespace tools
