/*
 * Checks the helpers that turn raw metric graphs into summaries, series figures and memory
 * readings, and those that format sizes and read storage properties. The graph tests build on each
 * other: first which rows count as gaps, then how a column is read, then how samples after the
 * graph's end are set apart, and last the summaries and memory figures that need these rules. Most
 * tests are tables of JSON text and expected results, with a trace that names the failing row.
 * Only the ARC tests need a caller, and a stub with a canned reply serves them.
 */
#include "tools/reporting.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "internal/core/json.h"

namespace tools {
namespace {

core::Json J(std::string_view text) { return core::Parse(text); }

// A graph with one row per value, stamped 1, 2, ...
core::Json rowsGraph(std::string_view name, size_t gapFree, size_t gaps) {
  // Rows with data come first and zero rows follow. For gapFree 3 and gaps 2 the rows are [1,1],
  // [2,2], [3,3], [4,0], [5,0].
  core::Json data = core::Json::array();
  for (size_t i = 0; i < gapFree + gaps; ++i) {
    const double ts = static_cast<double>(i + 1);
    data.push_back(i < gapFree ? core::Json::array({ts, static_cast<double>(i + 1)}) : core::Json::array({ts, 0.0}));
  }
  return core::Json{{"name", name}, {"legend", {"time", "value"}}, {"data", data}};
}

// The first element is the timestamp and does not count as a value. A row holds data only if a
// later element is a non-zero number: -1 qualifies, the text "7" does not, and anything that is
// not an array is a gap.
TEST(GapRowTest, RowsWithoutNonZeroValuesAreGaps) {
  struct Case {
    std::string row;
    bool gap;
  };
  const std::vector<Case> cases = {
      {"[100, 0, 0]", true},    {"[100, null]", true},  {"[100]", true},      {"[]", true},
      {"[100, 0, 0.5]", false}, {"[100, \"7\"]", true}, {"[100, -1]", false}, {"\"row\"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    EXPECT_EQ(isGapRow(J(c.row)), c.gap);
  }
}

TEST(ColumnTest, PointsAndSamplesReadOneColumn) {
  // Column 1 gives 0, 3 and 4: null, the text "2" and the row "x" are skipped, while a null
  // timestamp does not disqualify its row. Column 2 also skips [20,3], which is too short, and
  // gives 5, 1, 4, 2.
  const core::Json graph = J(R"({"data":[[10,0,5],[20,3],[30,null,1],"x",[null,4,4],[40,"2",2]]})");
  EXPECT_EQ(columnPoints(graph, 1, false), (std::vector<double>{0, 3, 4}));
  // Leaving out gap rows changes nothing here, because the zero in [10,0,5] stands beside a 5 and
  // is therefore a real reading.
  EXPECT_EQ(columnPoints(graph, 1, true), (std::vector<double>{0, 3, 4}));
  EXPECT_EQ(columnPoints(graph, 2, false), (std::vector<double>{5, 1, 4, 2}));
  EXPECT_TRUE(columnPoints(J(R"({"data":{}})"), 1, false).empty());

  // The predicate drops the 0 of the first row, so the samples are 3 at time 20 and 4 from the row
  // whose timestamp is null.
  std::vector<timedSample> samples = columnSamples(graph, 1, false, [](double v) { return v > 0; });
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].ts, 20);
  EXPECT_EQ(samples[0].v, 3);
  EXPECT_EQ(samples[1].ts, 0);  // no timestamp
  EXPECT_EQ(sampleValues(samples), (std::vector<double>{3, 4}));

  // Both rows have 0 in column 1, but only [10,0,0] is a gap. With gaps left out, the 0 of
  // [20,0,2] remains.
  const core::Json gappy = J(R"({"data":[[10,0,0],[20,0,2]]})");
  EXPECT_EQ(columnPoints(gappy, 1, false), (std::vector<double>{0, 0}));
  EXPECT_EQ(columnPoints(gappy, 1, true), (std::vector<double>{0}));
}

TEST(ColumnTest, LegendColumnSkipsTheTimeColumn) {
  const std::vector<std::string> names = legendNames(J(R"({"legend":["time","free",3,"used"]})"));
  // The number 3 becomes an empty name instead of being removed, so later names keep the index of
  // their data column and "used" stays at 3.
  EXPECT_EQ(names, (std::vector<std::string>{"time", "free", "", "used"}));
  EXPECT_EQ(legendColumn(names, "used"), 3u);
  // Column 0 holds timestamps, so asking for "time" gives the same fallback to column 1 as a
  // missing name.
  EXPECT_EQ(legendColumn(names, "time"), 1u);
  EXPECT_EQ(legendColumn(names, "missing"), 1u);
  EXPECT_TRUE(legendNames(J(R"({"legend":"time"})")).empty());
}

// A sample is partial only if its stamp is strictly greater than the end: 300 with end 300 is
// complete, 300 with end 250 is not. If the cut would leave nothing, as with end 50, all three
// samples stay and a different note says so. An end that is missing, zero, negative or text makes
// no cut.
TEST(CompleteSamplesTest, SamplesAfterTheEndAreAPartialBucket) {
  const std::vector<timedSample> samples = {{100, 1}, {200, 2}, {300, 3}};
  const std::string lastNote =
      "The last sample is stamped after the graph's end (a partial bucket) and is not used for current figures; it "
      "is still included in average, peak and trend.";
  const std::string allNote =
      "Every sample is stamped after the graph's end (a partial bucket), so the current figures come from a partial "
      "bucket.";
  struct Case {
    std::string graph;
    size_t complete;
    std::string note;
  };
  const std::vector<Case> cases = {
      {R"({"end":250})", 2, lastNote},
      {R"({"end":150})", 1, lastNote},
      {R"({"end":50})", 3, allNote},
      {R"({"end":300})", 3, ""},
      {R"({})", 3, ""},
      {R"({"end":0})", 3, ""},
      {R"({"end":-5})", 3, ""},
      {R"({"end":"250"})", 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.graph);
    CompletedSamples got = completeSamples(J(c.graph), samples);
    EXPECT_EQ(got.samples.size(), c.complete);
    EXPECT_EQ(got.note, c.note);
  }
}

// Rows are taken from the front first and from the back only when there are enough of them. 15
// rows show just 1 to 10, while 25 rows show 1 to 10 and 16 to 25, with no stamp repeated.
TEST(SummarizeSystemGraphTest, SampleRowsComeFromBothEnds) {
  struct Case {
    size_t gapFree;
    std::vector<double> wantStamps;
  };
  const std::vector<Case> cases = {
      {0, {}},
      {10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {15, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {25, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gapFree);
    core::Json summary = summarizeSystemGraph(rowsGraph("cpu", c.gapFree, 0), "cpu");
    std::vector<double> stamps;
    for (const auto& row : summary.at("data_sample")) stamps.push_back(row[0].get<double>());
    EXPECT_EQ(stamps, c.wantStamps);
    EXPECT_EQ(summary.at("data_points_total"), c.gapFree);
    EXPECT_EQ(summary.at("data_points_valid"), c.gapFree);
  }
}

// The row at 20 is a gap, which leaves the user values 2 and 4: min 2, mean 3, max 4. The reported
// figures, distorted by the zero, move to aggregations_reported. The sys column has no number in
// the remaining rows and gets no aggregation. The last stamp is 40 and the end 30, hence 10
// seconds after the end.
TEST(SummarizeSystemGraphTest, GapRowsAreCountedAndAggregationsRecomputed) {
  const core::Json graph = J(R"({"name":"cpu","identifier":null,"legend":["time","user","sys"],
    "aggregations":{"min":{"user":0},"mean":{"user":1},"max":{"user":4}},"end":30,
    "data":[[10,2,"x"],[20,0,0],[40,4,null]]})");
  // Comparing the encoded text fixes the whole summary, including that identifier stays null and
  // that no other key appears.
  EXPECT_EQ(core::EncodeCompact(summarizeSystemGraph(graph, "cpu")),
            R"({"aggregations":{"max":{"user":4},"mean":{"user":3},"min":{"user":2}},)"
            R"("aggregations_reported":{"max":{"user":4},"mean":{"user":1},"min":{"user":0}},)"
            R"("data_points_total":3,"data_points_valid":2,"data_sample":[[10,2,"x"],[40,4,null]],"end":30,)"
            R"("gap_note":"Rows whose values are all 0 or null are periods without data (zero-filled by Velmora) )"
            R"(and are excluded from data_sample and aggregations.","gap_samples_excluded":1,"identifier":null,)"
            R"("last_sample_after_end_seconds":10,"legend":["time","user","sys"],"name":"cpu","unit":"%CPU"})");
}

// The gap rows are still counted and left out of the sample, but the aggregations are not
// recomputed for this graph.
TEST(SummarizeSystemGraphTest, ZeroSkippingGraphsKeepTheirAggregations) {
  core::Json graph = rowsGraph("cputemp", 3, 2);
  graph["aggregations"] = J(R"({"mean":{"value":2}})");
  core::Json summary = summarizeSystemGraph(graph, "cputemp");
  EXPECT_EQ(summary.at("aggregations"), J(R"({"mean":{"value":2}})"));
  // The mean of 1, 2, 3 is 2 as well, so the equal aggregations alone would not tell a recomputed
  // figure from the reported one.
  EXPECT_FALSE(summary.contains("aggregations_reported"));
  EXPECT_EQ(summary.at("gap_samples_excluded"), 2);
  EXPECT_EQ(summary.at("gap_note"),
            "Rows whose values are all 0 or null are periods without data (zero-filled by Velmora) and are excluded "
            "from data_sample. aggregations are as reported by Velmora, which already skips zero values for this "
            "graph.");
  EXPECT_EQ(summary.at("unit"), "Celsius");
}

TEST(SummarizeSystemGraphTest, GraphWithoutGapsOrDataKeepsWhatWasReported) {
  core::Json graph = rowsGraph("memory", 3, 0);
  graph["aggregations"] = J(R"({"mean":{"value":2}})");
  core::Json summary = summarizeSystemGraph(graph, "memory");
  EXPECT_EQ(summary.at("aggregations"), J(R"({"mean":{"value":2}})"));
  // These keys appear only when there is something to report, so a graph without gaps or an end
  // must not carry them empty.
  for (const char* key :
       {"gap_samples_excluded", "gap_note", "aggregations_reported", "last_sample_after_end_seconds"}) {
    EXPECT_FALSE(summary.contains(key)) << key;
  }
  // Data that is not an array is dropped along with its counts, and the unit known for arcsize
  // replaces the one in the graph.
  EXPECT_EQ(core::EncodeCompact(summarizeSystemGraph(J(R"({"name":"x","data":"none","unit":"u"})"), "arcsize")),
            R"({"name":"x","unit":"bytes"})");
  // For a graph name without a known unit, the reported unit stays.
  EXPECT_EQ(core::EncodeCompact(summarizeSystemGraph(J(R"({"unit":"u"})"), "zfs")), R"({"unit":"u"})");
}

TEST(SeriesTest, AveragesPeaksAndTrends) {
  EXPECT_EQ(calculateAverage({}), 0);
  EXPECT_EQ(calculateAverage({1, 2, 6}), 3);
  EXPECT_EQ(calculateMax({}), 0);
  // The maximum must not start from 0, or a series of negative values would report 0.
  EXPECT_EQ(calculateMax({-3, -1, -2}), -1);
  // The recent average covers the last five values: 3, 4, 5, 6, 7 give 5. A shorter series uses
  // all it has, so 2 and 4 give 3.
  EXPECT_EQ(calculateRecentAverage({1, 2, 3, 4, 5, 6, 7}), 5);
  EXPECT_EQ(calculateRecentAverage({2, 4}), 3);
  EXPECT_EQ(calculateRecentAverage({}), 0);
  struct Case {
    std::vector<double> values;
    std::string want;
  };
  // The change is judged relative to the mean, so series without one to divide by, such as {0, 0}
  // and {-1, 1}, must be stable, not a division by zero. Fewer than two values show no change
  // either.
  const std::vector<Case> cases = {
      {{10, 10, 10}, "stable"},
      {{10, 11, 12}, "increasing"},
      {{12, 11, 10}, "decreasing"},
      {{5}, "stable"},
      {{0, 0}, "stable"},
      {{}, "stable"},
      {{-10, -11, -12}, "increasing"},  // a negative mean turns the sign
      {{99.5, 100.5}, "stable"},        // exactly 1 % of the mean is not a change
      {{-1, 1}, "stable"},              // mean 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.values));
    EXPECT_EQ(calculateTrendDirection(c.values), c.want);
  }
}

TEST(AvailableMemoryTest, ReadsPositiveValuesAndCurrentFromCompleteSamples) {
  // The zero at 150 is no reading, so the values are 5, 7, 9. The sample at 300 lies after the end
  // of 250, so the current figure is the 7 from 200, while 9 still counts in the series.
  AvailableMemory m = availableMemorySamples(J(R"({"end":250,"data":[[100,5],[150,0],[200,7],[300,9]]})"));
  EXPECT_EQ(m.values, (std::vector<double>{5, 7, 9}));
  EXPECT_EQ(m.current, 7);
  EXPECT_NE(m.note, "");
  struct Case {
    std::string graph;
    std::string want;
  };
  // A missing or non-array data field is a different error from data without one positive value.
  for (const Case& c : std::vector<Case>{{R"({"legend":[]})", "no data field in metric"},
                                         {R"({"data":{}})", "no data field in metric"},
                                         {R"({"data":[[1,0],[2,-1],[3]]})", "no valid data points"}}) {
    SCOPED_TRACE(c.graph);
    try {
      availableMemorySamples(J(c.graph));
      ADD_FAILURE() << "no error";
    } catch (const core::Error& e) {
      EXPECT_EQ(e.what(), c.want);
    }
  }
}

// The result is the later of the graph's end and the stamp of its newest row with data. The row
// [600,0] is a gap, so the first graph gives max(400, 500) = 500 and the second max(700, 500) =
// 700. Without a usable stamp or a positive end it is 0.
TEST(NasReferenceTimeTest, LatestUsableRowOrTheEnd) {
  EXPECT_EQ(nasReferenceTime(nullptr), 0);
  EXPECT_EQ(nasReferenceTime(J(R"({"end":500,"data":[[400,1],[600,0]]})")), 500);
  EXPECT_EQ(nasReferenceTime(J(R"({"end":500,"data":[[700,1],[600,0]]})")), 700);
  // Only the newest usable row is looked at.
  EXPECT_EQ(nasReferenceTime(J(R"({"data":[[900,1],["x",2]]})")), 0);
  EXPECT_EQ(nasReferenceTime(J(R"({"end":-1,"data":[]})")), 0);
}

// Stands in for the middleware: it keeps the last method and parameters for inspection, then
// throws error_ if set, else returns reply_. The timeout is ignored.
class ArcCaller : public velmora::Caller {
 public:
  std::string Call(const core::Context&, const std::string& method, const core::Json& params) override {
    method_ = method;
    params_ = params;
    if (error_) throw *error_;
    return reply_;
  }
  std::string CallWithTimeout(const core::Context& ctx, core::Duration, const std::string& method,
                              const core::Json& params) override {
    return Call(ctx, method, params);
  }
  uint64_t SessionGeneration(const core::Context&) override { return 1; }
  std::string reply_;
  std::optional<core::Error> error_;
  std::string method_;
  core::Json params_;
};

// The sample at 1000 is 1000 seconds old at reference 2000 and stale, but 900 seconds old at 1900
// and accepted. The later row [1060,0] is a gap; using it would report 0 bytes.
TEST(CurrentArcBytesTest, AgeIsCheckedAgainstTheReference) {
  ArcCaller caller;
  const auto ctx = core::Context::Background();
  caller.reply_ = R"([{"name":"arcsize","data":[[1000,4096],[1060,0]]}])";
  try {
    currentArcBytes(ctx, caller, 2000);
    ADD_FAILURE() << "not stale";
  } catch (const core::Error& e) {
    EXPECT_TRUE(core::Is(e, errArcSampleStale));
    EXPECT_STREQ(e.what(), "latest ZFS ARC sample is stale");
  }
  EXPECT_EQ(caller.method_, "reporting.get_data");
  EXPECT_EQ(core::EncodeCompact(caller.params_), R"([[{"name":"arcsize","identifier":null}],{"unit":"HOUR"}])");

  ArcBytes fresh = currentArcBytes(ctx, caller, 1900);
  EXPECT_EQ(fresh.bytes, 4096);
  EXPECT_TRUE(fresh.ageConfirmed);
  // Reference 0 means that no time is known: the value is still returned, but its age is marked as
  // unconfirmed.
  ArcBytes unconfirmed = currentArcBytes(ctx, caller, 0);
  EXPECT_EQ(unconfirmed.bytes, 4096);
  EXPECT_FALSE(unconfirmed.ageConfirmed);

  // The graph's own end raises the reference.
  caller.reply_ = R"([{"end":2500,"data":[[1000,4096]]}])";
  // The end of 2500 makes the sample 1500 seconds old, so it is stale even though the caller gave
  // no reference.
  EXPECT_THROW(currentArcBytes(ctx, caller, 0), core::Error);
  caller.reply_ = R"([{"data":[["late",4096]]}])";
  // A text timestamp gives no age to compare, so the value is accepted unconfirmed whatever the
  // reference.
  EXPECT_FALSE(currentArcBytes(ctx, caller, 5000).ageConfirmed);
}

TEST(CurrentArcBytesTest, MissingDataAndCallErrors) {
  ArcCaller caller;
  const auto ctx = core::Context::Background();
  // Well-formed replies without a positive reading share one message, whether the list is empty,
  // null, or its graph has no usable row.
  for (std::string reply : {"[]", "null", R"([{"data":[[1,0],[2]]}])", R"([{"legend":[]}])"}) {
    SCOPED_TRACE(reply);
    caller.reply_ = reply;
    try {
      currentArcBytes(ctx, caller, 0);
      ADD_FAILURE() << "no error";
    } catch (const core::Error& e) {
      EXPECT_STREQ(e.what(), "no arcsize data");
    }
  }
  // Replies of the wrong shape must fail too, but only the error type is fixed here, not the
  // wording.
  for (std::string reply : {"{}", "[1]", "not json"}) {
    SCOPED_TRACE(reply);
    caller.reply_ = reply;
    EXPECT_THROW(currentArcBytes(ctx, caller, 0), core::Error);
  }
  caller.error_ = core::Error("connection lost");
  try {
    currentArcBytes(ctx, caller, 0);
    ADD_FAILURE() << "no error";
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), "connection lost");
  }
}

// memoryUsedPct takes total and available: (16 - 4) / 16 is 75 %. More available than total would
// be negative and gives 0, -4 available would be 125 % and gives 100. A total of 0 gives 0 in both
// functions.
TEST(PercentTest, ClampedToTheRange) {
  EXPECT_EQ(memoryUsedPct(16, 20), 0);
  EXPECT_EQ(memoryUsedPct(0, 5), 0);
  EXPECT_EQ(memoryUsedPct(16, 4), 75);
  EXPECT_EQ(memoryUsedPct(16, -4), 100);
  EXPECT_EQ(bytesPct(30, 20), 100);
  EXPECT_EQ(bytesPct(5, 20), 25);
  EXPECT_EQ(bytesPct(5, 0), 0);
}

TEST(SizeTextTest, BytesAndGibibytes) {
  struct Case {
    int64_t n;
    std::string want;
  };
  // The unit is chosen before rounding: 1048575 is one byte short of a MiB, so it stays in KiB and
  // prints as 1024.00. Negative counts stay in plain bytes.
  const std::vector<Case> cases = {
      {0, "0 B"},
      {1023, "1023 B"},
      {-5, "-5 B"},
      {1536, "1.50 KiB"},
      {1048575, "1024.00 KiB"},
      {1048576, "1.00 MiB"},
      {1073741824, "1.00 GiB"},
      {1099511627776, "1.00 TiB"},
      {1125899906842624, "1.00 PiB"},
      {int64_t{1} << 60, "1.00 EiB"},
      {INT64_MAX, "8.00 EiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(formatBytes(c.n), c.want);
  }
  // The argument is in MiB: 512 / 1024 is 0.50. Below 1024 there are two decimals, from 1024 on
  // one, so 1023 prints as "1.00" and 1024 as "1.0".
  EXPECT_EQ(formatGiB(512), "0.50 GiB");
  EXPECT_EQ(formatGiB(1023), "1.00 GiB");
  EXPECT_EQ(formatGiB(1024), "1.0 GiB");
  EXPECT_EQ(formatGiB(8192), "8.0 GiB");
  // The fraction is cut off, not rounded, and results below 1 as well as NaN and infinity become
  // 1.
  EXPECT_EQ(atLeastOne(0), 1);
  EXPECT_EQ(atLeastOne(0.5), 1);
  EXPECT_EQ(atLeastOne(std::nan("")), 1);
  EXPECT_EQ(atLeastOne(INFINITY), 1);
  EXPECT_EQ(atLeastOne(2.9), 2);
}

// rawvalue is read only when parsed is null or absent. A parsed value of -1 is refused without
// falling back to the "5" beside it. Raw text must be a number as a whole, so "1.5e3" gives 1500
// and "12K" nothing. The largest accepted parsed value shown is 2^62; the refused one is 1001
// higher, which stays above 2^62 even when rounded to a double.
TEST(SnapshotPropertyBytesTest, ParsedThenRawValue) {
  struct Case {
    std::string props;
    std::optional<int64_t> want;
  };
  const std::vector<Case> cases = {
      {R"({"used":{"parsed":null,"rawvalue":"1024"}})", 1024},
      {R"({"used":{"parsed":null,"rawvalue":""}})", std::nullopt},
      {R"({"used":{"parsed":-1,"rawvalue":"5"}})", std::nullopt},
      {R"({"used":{"parsed":1.9}})", 1},
      {R"({"used":{"rawvalue":"1.5e3"}})", 1500},
      {R"({"used":{"rawvalue":"12K"}})", std::nullopt},
      {R"({"used":{"parsed":true}})", std::nullopt},
      {R"({"used":{"parsed":4611686018427387904}})", int64_t{1} << 62},
      {R"({"used":{"parsed":4611686018427388905}})", std::nullopt},
      {R"({"used":5})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.props);
    EXPECT_EQ(snapshotPropertyBytes(J(c.props), "used"), c.want);
  }
  EXPECT_EQ(snapshotPropertyBytes(nullptr, "used"), std::nullopt);
}

// With both figures present the total is 25 + 75 = 100 and the vdev sizes, 120, are ignored.
// Without free, the total is the sum of the vdev sizes, each cut to whole bytes: 60 + 60 = 120. A
// total of 0 is left out together with the percentage, and fields of the wrong type are skipped.
TEST(PoolCapacityTest, FromAllocatedFreeAndVdevSizes) {
  struct Case {
    std::string pool;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"name":"tank","allocated":25,"free":75,"topology":{"data":[{"stats":{"size":60}},{"stats":{"size":60}}]}})",
       R"({"available_bytes":75,"pool_name":"tank","total_bytes":100,"used_bytes":25,"utilization_pct":25.0})"},
      {R"({"name":"tank","allocated":25,"topology":{"data":[{"stats":{"size":60.7}},{"stats":{"size":60}},{"x":1},"v"]}})",
       R"({"pool_name":"tank","total_bytes":120,"used_bytes":25})"},
      {R"({"allocated":0,"free":0})", R"({"available_bytes":0,"used_bytes":0})"},
      {R"({"name":7,"allocated":"25"})", R"({})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pool);
    EXPECT_EQ(calculatePoolCapacity(J(c.pool)), J(c.want));
    // JSON equality treats 25 and 25.0 as equal, so only the text shows that the percentage is
    // written with its decimal.
    EXPECT_EQ(core::EncodeCompact(calculatePoolCapacity(J(c.pool))), core::EncodeCompact(J(c.want)));
  }
}

}  // namespace
}  // namespace tools
