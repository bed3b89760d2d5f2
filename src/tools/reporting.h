// Helpers shared by every reader of reporting graphs (the answer of
// reporting.get_data for one metric: legend, data rows stamped in Unix
// seconds, end, aggregations): columns as numbers or timed samples, gap
// rows, partial buckets, series arithmetic, the compact graph summary,
// memory and ARC figures; plus the small size and capacity conversions many
// tools share. A cell is a number only when it is a finite JSON number.
// Stateless and thread-safe; only currentArcBytes calls the middleware.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/errors.h"
#include "internal/core/json.h"
#include "velmora/caller.h"

namespace tools {

struct timedSample {
  double ts = 0;  // the row's timestamp in Unix seconds; 0 when it had none
  double v = 0;
};

// Graph name to the unit shown to the client (cpu "%CPU", memory "Bytes" ...).
const std::map<std::string, std::string, std::less<>>& graphUnits();
// Graphs whose reported aggregations already skip zero rows: cputemp,
// disktemp.
const std::set<std::string, std::less<>>& zeroSkippingGraphs();

// "latest ZFS ARC sample is stale"; compare with core::Is.
extern const core::Error errArcSampleStale;

// The cell as a finite number, or nullopt.
std::optional<double> cellNumber(const core::Json& cell);

// The legend as texts (non-texts become ""); empty when it is no list.
std::vector<std::string> legendNames(const core::Json& graph);
// The first index >= 1 whose name equals wanted; 1 when there is none.
size_t legendColumn(const std::vector<std::string>& names, std::string_view wanted);
// Fewer than 2 cells, or no non-zero number after the timestamp.
bool isGapRow(const core::Json& row);
// The numbers at column col of the data rows, in row order.
std::vector<double> columnPoints(const core::Json& graph, size_t col, bool skipGaps);
// One sample per data row with a number at col (that accept, when given,
// takes).
std::vector<timedSample> columnSamples(const core::Json& graph, size_t col, bool skipGaps,
                                       const std::function<bool(double)>& accept = {});
std::vector<double> sampleValues(const std::vector<timedSample>& samples);

struct CompletedSamples {
  std::vector<timedSample> samples;
  std::string note;  // empty unless samples were stamped after the graph's end
};
// The samples without those stamped after the graph's end (all of them when
// every one was), with the note that explains it.
CompletedSamples completeSamples(const core::Json& graph, const std::vector<timedSample>& samples);

struct GapFreeRows {
  std::vector<core::Json> rows;  // list rows that are no gap rows, in order
  int64_t excluded = 0;          // the other rows
};
GapFreeRows gapFreeRows(const core::Json& rows);
// {"min": {...}, "mean": {...}, "max": {...}} keyed by legend name.
core::Json aggregateRows(const std::vector<std::string>& names, const std::vector<core::Json>& rows);
// Seconds the last row's timestamp lies after the graph's end, else 0.
double lastSampleAfterEnd(const core::Json& graph, const std::vector<core::Json>& rows);
// The row sample of a series: its first 10 rows, followed by its last 10
// only when it has more than 20 (11 to 20 rows give their first 10), copied
// as they are. Every reporting tool samples its rows with this one rule.
core::Json rowSample(const std::vector<core::Json>& rows);
core::Json rowSample(const core::Json& rows);  // a JSON list of rows; no list gives []
// The compact summary of a system metrics graph: the graph without data, with
// unit, counts, up to 20 sample rows, recomputed aggregations over gap-free
// rows and the notes that explain them.
core::Json summarizeSystemGraph(const core::Json& graph, std::string_view name);

double calculateAverage(const std::vector<double>& values);        // 0 when empty
double calculateMax(const std::vector<double>& values);            // 0 when empty
double calculateRecentAverage(const std::vector<double>& values);  // mean of the last 5
// Least-squares slope of the values against their index; 0 for fewer than two.
double leastSquaresSlope(const std::vector<double>& values);
// "increasing", "decreasing" or "stable" by the least-squares slope relative
// to the mean (more than 1 % of the mean per step).
std::string calculateTrendDirection(const std::vector<double>& values);

struct AvailableMemory {
  std::vector<double> values;  // every sample, in order
  double current = 0;          // the last complete sample
  std::string note;            // completeSamples' note
};
// The available-memory column (1) of a memory graph. Throws core::Error "no
// data field in metric" or "no valid data points".
AvailableMemory availableMemorySamples(const core::Json& graph);

// The appliance's "now" for a graph in Unix seconds (null graph: 0).
double nasReferenceTime(const core::Json& graph);

struct ArcBytes {
  double bytes = 0;
  bool ageConfirmed = false;  // the sample's age was checked against the reference
};
// The current ARC size from reporting.get_data arcsize. Throws the client's
// or the decoder's error unchanged, core::Error "no arcsize data", or
// errArcSampleStale when the newest sample is more than 15 minutes older
// than the reference.
ArcBytes currentArcBytes(const core::Context& ctx, velmora::Caller& client, double referenceTime);

double memoryUsedPct(double total, double available);  // 0..100; 0 for total <= 0
double bytesPct(int64_t part, double total);           // 0..100; 0 for total <= 0

// "%d B" below 1024, else "%.2f KiB" ... "%.2f PiB"; from 1024 PiB on in
// EiB.
std::string formatBytes(int64_t n);
// MiB as GiB: "%.2f GiB" below 1024 MiB, "%.1f GiB" from there.
std::string formatGiB(double mib);
// The value truncated when it is finite and at least 1; 1 otherwise.
int64_t atLeastOne(double v);
// The byte count of a ZFS property object (parsed, else a non-empty
// rawvalue): nullopt when missing, unparsable, negative or above 2^62.
std::optional<int64_t> snapshotPropertyBytes(const core::Json& properties, std::string_view name);
// {total_bytes, pool_name, used_bytes, available_bytes, utilization_pct},
// each member only when its source is usable.
core::Json calculatePoolCapacity(const core::Json& pool);

}  // namespace tools
