#include "tools/reporting.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "tools/members.h"

namespace tools {

const core::Error errArcSampleStale = core::Error::Sentinel("latest ZFS ARC sample is stale");

const std::map<std::string, std::string, std::less<>>& graphUnits() {
  static const std::map<std::string, std::string, std::less<>> units = {
      {"cpu", "%CPU"},         {"cputemp", "Celsius"},      {"memory", "Bytes"},
      {"load", "Load"},        {"uptime", "Seconds"},       {"disk", "Kibibytes/s"},
      {"disktemp", "Celsius"}, {"interface", "Kilobits/s"}, {"arcsize", "bytes"},
  };
  return units;
}

const std::set<std::string, std::less<>>& zeroSkippingGraphs() {
  static const std::set<std::string, std::less<>> graphs = {"cputemp", "disktemp"};
  return graphs;
}

namespace {

// data_sample shows this many rows from each end of the series: enough to see
// its shape without sending hundreds of rows.
constexpr size_t kSampleRowsEachEnd = 10;
// The "recent" figures cover the last five samples.
constexpr size_t kRecentValues = 5;
// An ARC sample more than 15 minutes older than the appliance's "now" says
// nothing about the cache as it is.
constexpr double kArcMaxAgeSeconds = 900;

constexpr std::string_view kNoteAllPartial =
    "Every sample is stamped after the graph's end (a partial bucket), so the current figures come from a partial "
    "bucket.";
constexpr std::string_view kNoteLastPartial =
    "The last sample is stamped after the graph's end (a partial bucket) and is not used for current figures; it is "
    "still included in average, peak and trend.";
constexpr std::string_view kGapNoteZeroSkipping =
    "Rows whose values are all 0 or null are periods without data (zero-filled by Velmora) and are excluded from "
    "data_sample. aggregations are as reported by Velmora, which already skips zero values for this graph.";
constexpr std::string_view kGapNote =
    "Rows whose values are all 0 or null are periods without data (zero-filled by Velmora) and are excluded from "
    "data_sample and aggregations.";

std::optional<double> memberNumber(const core::Json& object, std::string_view key) {
  const core::Json* m = member(object, key);
  return m ? cellNumber(*m) : std::nullopt;
}

const core::Json* dataRows(const core::Json& graph) {
  const core::Json* data = member(graph, "data");
  return data != nullptr && data->is_array() ? data : nullptr;
}

// Truncates toward zero, saturating at the ends of the 64-bit range.
int64_t truncToInt64(double v) {
  if (std::isnan(v)) return 0;
  // 9223372036854775807.0 rounds to 2^63, so >= catches everything out of range.
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  // Sizes summed over vdevs from corrupt stats could overflow; the sum saturates
  // instead of wrapping to a negative size.
  if (__builtin_add_overflow(a, b, &sum))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return sum;
}

// A decoded map: keys written in byte order.
core::Json sortedObject(const std::map<std::string, core::Json>& members) {
  core::Json out = core::Json::object();
  for (const auto& [k, v] : members) out[k] = v;
  return out;
}

}  // namespace

std::optional<double> cellNumber(const core::Json& cell) {
  // NaN and infinities (raw text such as 1e999) are no figures.
  if (!core::IsNumber(cell)) return std::nullopt;
  std::optional<double> d = core::NumberValue(cell);
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

std::vector<std::string> legendNames(const core::Json& graph) {
  std::vector<std::string> names;
  const core::Json* legend = member(graph, "legend");
  if (legend == nullptr || !legend->is_array()) return names;
  // A non-text entry keeps its place as "", so names stay aligned with columns.
  for (const auto& e : *legend) names.push_back(e.is_string() ? e.get<std::string>() : std::string());
  return names;
}

size_t legendColumn(const std::vector<std::string>& names, std::string_view wanted) {
  // Column 0 is the time stamp, never a value column.
  for (size_t i = 1; i < names.size(); ++i) {
    if (names[i] == wanted) return i;
  }
  return 1;
}

bool isGapRow(const core::Json& row) {
  // A row without a value cell carries no data.
  if (!row.is_array() || row.size() < 2) return true;
  for (size_t i = 1; i < row.size(); ++i) {
    std::optional<double> v = cellNumber(row[i]);
    // Any non-zero number makes the row real data; 0 and null are how the
    // middleware fills periods it has no data for.
    if (v && *v != 0) return false;
  }
  return true;
}

std::vector<timedSample> columnSamples(const core::Json& graph, size_t col, bool skipGaps,
                                       const std::function<bool(double)>& accept) {
  std::vector<timedSample> samples;
  const core::Json* data = dataRows(graph);
  if (data == nullptr) return samples;
  for (const auto& row : *data) {
    // Rows too short for the column are skipped rather than read as 0.
    if (!row.is_array() || row.size() <= col) continue;
    if (skipGaps && isGapRow(row)) continue;
    std::optional<double> v = cellNumber(row[col]);
    if (!v || (accept && !accept(*v))) continue;
    // A row without a time stamp is still a sample, counted as stamped at 0 and so
    // never as after the end.
    samples.push_back(timedSample{cellNumber(row[0]).value_or(0), *v});
  }
  return samples;
}

std::vector<double> sampleValues(const std::vector<timedSample>& samples) {
  std::vector<double> values;
  values.reserve(samples.size());
  for (const auto& s : samples) values.push_back(s.v);
  return values;
}

std::vector<double> columnPoints(const core::Json& graph, size_t col, bool skipGaps) {
  return sampleValues(columnSamples(graph, col, skipGaps));
}

CompletedSamples completeSamples(const core::Json& graph, const std::vector<timedSample>& samples) {
  std::optional<double> end = memberNumber(graph, "end");
  // Without a usable end there is nothing to compare with: every sample counts.
  if (!end || *end <= 0) return {samples, ""};
  size_t complete = samples.size();
  // Only trailing samples can be partial: the bucket in progress is the last.
  while (complete > 0 && samples[complete - 1].ts > *end) --complete;
  if (complete == samples.size()) return {samples, ""};
  // When every sample is partial all are kept, as partial figures beat none; the
  // note says so.
  if (complete == 0) return {samples, std::string(kNoteAllPartial)};
  return {std::vector<timedSample>(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(complete)),
          std::string(kNoteLastPartial)};
}

GapFreeRows gapFreeRows(const core::Json& rows) {
  GapFreeRows out;
  if (!rows.is_array()) return out;
  for (const auto& row : rows) {
    if (row.is_array() && !isGapRow(row)) {
      out.rows.push_back(row);
    } else {
      ++out.excluded;
    }
  }
  return out;
}

core::Json aggregateRows(const std::vector<std::string>& names, const std::vector<core::Json>& rows) {
  std::map<std::string, core::Json> mins, means, maxs;
  // From 1: column 0 is the time stamp.
  for (size_t i = 1; i < names.size(); ++i) {
    double lo = 0, hi = 0, sum = 0;
    size_t count = 0;
    for (const auto& row : rows) {
      if (!row.is_array() || row.size() <= i) continue;
      std::optional<double> v = cellNumber(row[i]);
      if (!v) continue;
      // The first number seeds lo and hi, so an all-negative column works too.
      if (count == 0 || *v < lo) lo = *v;
      if (count == 0 || *v > hi) hi = *v;
      sum += *v;
      ++count;
    }
    // A column without a single number gets no entry rather than a made-up 0.
    if (count == 0) continue;
    mins[names[i]] = lo;
    means[names[i]] = sum / static_cast<double>(count);
    maxs[names[i]] = hi;
  }
  return sortedObject({{"min", sortedObject(mins)}, {"mean", sortedObject(means)}, {"max", sortedObject(maxs)}});
}

double lastSampleAfterEnd(const core::Json& graph, const std::vector<core::Json>& rows) {
  std::optional<double> end = memberNumber(graph, "end");
  if (!end || rows.empty()) return 0;
  const core::Json& last = rows.back();
  if (!last.is_array() || last.empty()) return 0;
  std::optional<double> ts = cellNumber(last[0]);
  if (!ts || *ts <= *end) return 0;
  return *ts - *end;
}

core::Json summarizeSystemGraph(const core::Json& graph, std::string_view name) {
  std::map<std::string, core::Json> out;
  if (graph.is_object()) {
    // Every member but the rows passes through unchanged.
    for (auto it = graph.begin(); it != graph.end(); ++it) {
      if (it.key() != "data") out[it.key()] = it.value();
    }
  }
  if (auto unit = graphUnits().find(name); unit != graphUnits().end()) out["unit"] = unit->second;
  const core::Json* data = dataRows(graph);
  if (data == nullptr) return sortedObject(out);

  GapFreeRows split = gapFreeRows(*data);
  const std::vector<core::Json>& rows = split.rows;
  // Both counts, so the reader sees how much of the window held data.
  out["data_points_total"] = static_cast<int64_t>(data->size());
  out["data_points_valid"] = static_cast<int64_t>(rows.size());
  core::Json sample = core::Json::array();
  // Head and tail of the series. The tail is added only when it cannot overlap
  // the head, so a series of 11 to 20 rows shows its first ten.
  for (size_t i = 0; i < rows.size() && i < kSampleRowsEachEnd; ++i) sample.push_back(rows[i]);
  if (rows.size() > 2 * kSampleRowsEachEnd) {
    for (size_t i = rows.size() - kSampleRowsEachEnd; i < rows.size(); ++i) sample.push_back(rows[i]);
  }
  out["data_sample"] = std::move(sample);

  if (split.excluded > 0) {
    out["gap_samples_excluded"] = split.excluded;
    // The middleware's own aggregations of these graphs already skip zero rows and
    // stand; the others are recomputed over the gap-free rows, with the reported
    // ones kept beside them.
    if (zeroSkippingGraphs().count(name) > 0) {
      out["gap_note"] = std::string(kGapNoteZeroSkipping);
    } else {
      if (const core::Json* reported = member(graph, "aggregations")) out["aggregations_reported"] = *reported;
      out["aggregations"] = aggregateRows(legendNames(graph), rows);
      out["gap_note"] = std::string(kGapNote);
    }
  }
  if (double after = lastSampleAfterEnd(graph, rows); after > 0) out["last_sample_after_end_seconds"] = after;
  return sortedObject(out);
}

double calculateAverage(const std::vector<double>& values) {
  if (values.empty()) return 0;
  double sum = 0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

double calculateMax(const std::vector<double>& values) {
  if (values.empty()) return 0;
  return *std::max_element(values.begin(), values.end());
}

double calculateRecentAverage(const std::vector<double>& values) {
  if (values.size() <= kRecentValues) return calculateAverage(values);
  return calculateAverage(std::vector<double>(values.end() - kRecentValues, values.end()));
}

double leastSquaresSlope(const std::vector<double>& values) {
  const double n = static_cast<double>(values.size());
  double sx = 0, sy = 0, sxy = 0, sxx = 0;
  // x is the sample index: samples are evenly spaced, so their stamps add nothing.
  for (size_t i = 0; i < values.size(); ++i) {
    const double x = static_cast<double>(i);
    sx += x;
    sy += values[i];
    sxy += x * values[i];
    sxx += x * x;
  }
  // denom is 0 for fewer than two values.
  const double denom = n * sxx - sx * sx;
  return denom == 0 ? 0 : (n * sxy - sx * sy) / denom;
}

std::string calculateTrendDirection(const std::vector<double>& values) {
  if (values.size() < 2) return "stable";
  const double slope = leastSquaresSlope(values);
  const double mean = calculateAverage(values);
  // A zero mean gives no scale to measure the slope against.
  if (mean == 0) return "stable";
  // Slope per step as a percentage of the mean; beyond 1 % is a trend.
  const double relative = slope / mean * 100;
  if (relative > 1) return "increasing";
  if (relative < -1) return "decreasing";
  return "stable";
}

AvailableMemory availableMemorySamples(const core::Json& graph) {
  if (dataRows(graph) == nullptr) throw core::Error("no data field in metric");
  // Available memory of 0 or less is a gap, not a reading.
  std::vector<timedSample> samples = columnSamples(graph, 1, false, [](double v) { return v > 0; });
  if (samples.empty()) throw core::Error("no valid data points");
  CompletedSamples complete = completeSamples(graph, samples);
  // values keeps every sample for the series figures; current is the last
  // complete one (complete.samples is never empty, see completeSamples).
  return AvailableMemory{sampleValues(samples), complete.samples.back().v, std::move(complete.note)};
}

double nasReferenceTime(const core::Json& graph) {
  if (!graph.is_object()) return 0;
  double ref = 0;
  // The graph's end, unless the newest real sample is stamped later (a partial
  // bucket).
  if (std::optional<double> end = memberNumber(graph, "end"); end && *end > 0) ref = *end;
  const core::Json* data = dataRows(graph);
  if (data == nullptr) return ref;
  // Newest first: only the latest real sample matters.
  for (auto it = data->rbegin(); it != data->rend(); ++it) {
    const core::Json& row = *it;
    if (!row.is_array() || row.size() < 2) continue;
    std::optional<double> v = cellNumber(row[1]);
    if (!v || *v <= 0) continue;
    if (std::optional<double> ts = cellNumber(row[0]); ts && *ts > ref) ref = *ts;
    break;
  }
  return ref;
}

ArcBytes currentArcBytes(const core::Context& ctx, velmora::Caller& client, double referenceTime) {
  // The arcsize graph over the last hour: short enough to be cheap, long enough
  // to hold a current sample.
  const core::Json params = core::Json::array(
      {core::Json::array({core::Json{{"name", "arcsize"}, {"identifier", nullptr}}}), core::Json{{"unit", "HOUR"}}});
  std::string raw = client.Call(ctx, "reporting.get_data", params);
  core::Json graphs = core::Parse(raw);
  // No graphs may come back as null.
  if (graphs.is_null()) graphs = core::Json::array();
  if (!graphs.is_array() ||
      !std::all_of(graphs.begin(), graphs.end(), [](const core::Json& g) { return g.is_object() || g.is_null(); })) {
    throw core::Error("cannot decode the reporting.get_data result: expected a list of graph objects");
  }
  if (graphs.empty()) throw core::Error("no arcsize data");
  const core::Json& graph = graphs[0];
  // The graph's own end may be later than the reference the caller had.
  if (std::optional<double> end = memberNumber(graph, "end"); end && *end > referenceTime) referenceTime = *end;
  if (const core::Json* data = dataRows(graph)) {
    for (auto it = data->rbegin(); it != data->rend(); ++it) {
      const core::Json& row = *it;
      if (!row.is_array() || row.size() < 2) continue;
      std::optional<double> v = cellNumber(row[1]);
      if (!v || *v <= 0) continue;
      std::optional<double> ts = cellNumber(row[0]);
      // Without a time on either side the age cannot be checked: the value is given,
      // marked unconfirmed.
      if (!ts || *ts <= 0 || referenceTime <= 0) return ArcBytes{*v, false};
      // Too old to stand for the cache as it is; the caller decides what to show.
      if (referenceTime - *ts > kArcMaxAgeSeconds) throw errArcSampleStale;
      return ArcBytes{*v, true};
    }
  }
  throw core::Error("no arcsize data");
}

double memoryUsedPct(double total, double available) {
  if (total <= 0) return 0;
  // Samples of different moments may disagree; the percentage stays in 0..100.
  return std::clamp((total - available) / total * 100, 0.0, 100.0);
}

double bytesPct(int64_t part, double total) {
  if (total <= 0) return 0;
  return std::clamp(static_cast<double>(part) / total * 100, 0.0, 100.0);
}

std::string formatBytes(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  // EiB is the last unit: a signed 64-bit count ends below 8 EiB.
  static constexpr std::string_view kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  // Integer division picks the unit, so rounding cannot move a value across a
  // unit boundary; only the figure shown is computed in floating point.
  int64_t q = n / 1024;
  size_t extra = 0;
  while (q >= 1024) {
    q /= 1024;
    ++extra;
  }
  return fmt::format("{:.2f} {}", static_cast<double>(n) / std::pow(1024.0, static_cast<double>(extra + 1)),
                     kUnits[extra]);
}

std::string formatGiB(double mib) {
  // Two decimals below one GiB, so small amounts do not read as 0.0.
  if (mib < 1024) return fmt::format("{:.2f} GiB", mib / 1024);
  return fmt::format("{:.1f} GiB", mib / 1024);
}

int64_t atLeastOne(double v) {
  if (!std::isfinite(v) || v < 1) return 1;
  return truncToInt64(v);
}

std::optional<int64_t> snapshotPropertyBytes(const core::Json& properties, std::string_view name) {
  const core::Json* prop = member(properties, name);
  if (prop == nullptr || !prop->is_object()) return std::nullopt;
  const core::Json* value = member(*prop, "parsed");
  // parsed is the typed value; rawvalue, a text, stands in when parsed is null.
  if (value == nullptr || value->is_null()) {
    value = member(*prop, "rawvalue");
    // An empty rawvalue is an unset property.
    if (value == nullptr || value->is_null() || (value->is_string() && value->get_ref<const std::string&>().empty())) {
      return std::nullopt;
    }
  }
  double d = 0;
  if (core::IsNumber(*value)) {
    std::optional<double> n = core::NumberValue(*value);
    if (!n) return std::nullopt;
    d = *n;
  } else if (value->is_string()) {
    std::string_view text = value->get_ref<const std::string&>();
    // from_chars refuses a leading plus sign.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // Negative or beyond 2^62 is no believable size; the bound also leaves room
  // to add such sizes without overflow.
  if (!std::isfinite(d) || d < 0 || d > 4611686018427387904.0) return std::nullopt;
  return static_cast<int64_t>(d);
}

core::Json calculatePoolCapacity(const core::Json& pool) {
  std::map<std::string, core::Json> out;
  int64_t total = 0;
  // The data vdevs give the raw size; cache, log and spare vdevs add no capacity.
  if (const core::Json* topology = member(pool, "topology")) {
    if (const core::Json* data = member(*topology, "data"); data != nullptr && data->is_array()) {
      for (const auto& vdev : *data) {
        const core::Json* stats = member(vdev, "stats");
        if (stats == nullptr || !stats->is_object()) continue;
        if (std::optional<double> size = memberNumber(*stats, "size"))
          total = saturatingAdd(total, truncToInt64(*size));
      }
    }
  }
  if (total > 0) out["total_bytes"] = total;
  if (const core::Json* name = member(pool, "name"); name != nullptr && name->is_string()) out["pool_name"] = *name;
  std::optional<double> used = memberNumber(pool, "allocated");
  std::optional<double> avail = memberNumber(pool, "free");
  if (used) out["used_bytes"] = truncToInt64(*used);
  if (avail) out["available_bytes"] = truncToInt64(*avail);
  // With both figures, used + free is the usable size and replaces the raw vdev
  // sum, which includes parity.
  if (used && avail) {
    const int64_t u = truncToInt64(*used);
    const int64_t a = truncToInt64(*avail);
    // A zero sum gives no percentage rather than a division by zero.
    if (const int64_t sum = saturatingAdd(u, a); sum > 0) {
      out["utilization_pct"] = static_cast<double>(u) / static_cast<double>(sum) * 100;
      out["total_bytes"] = sum;
    }
  }
  return sortedObject(out);
}

}  // namespace tools
