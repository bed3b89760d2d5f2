// The capacity tools: analyze_capacity reads the reporting history of CPU,
// memory (with the ZFS ARC taken out when it is known), network interfaces
// and disks and reports current, average and peak figures, trends, statuses
// and threshold projections with a summary of recommendations;
// get_pool_capacity_details shows every pool's capacity and its largest
// datasets. Of the interfaces, disks or pools listed, each asks for the
// first kMaxFanOutItems (fanout.h), with a note on the rest. Read-only,
// stateless and thread-safe; one middleware call at a time. Replies are
// redacted by the server on their way out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/errors.h"
#include "internal/core/json.h"
#include "mcp/types.h"
#include "tools/record.h"
#include "velmora/caller.h"

namespace tools {

// analyze_capacity and get_pool_capacity_details.
ToolTable capacityTools();

mcp::Reply handleAnalyzeCapacity(const Env& env, const core::Json& args);
mcp::Reply handleGetPoolCapacityDetails(const Env& env, const core::Json& args);

// One section each; each throws its own error, which the tool shows as the
// section's {"error": text}.
core::Json analyzeCPUCapacity(const Env& env, const std::string& timeRange);
core::Json analyzeMemoryCapacity(const Env& env, const std::string& timeRange);
core::Json analyzeNetworkCapacity(const Env& env, const std::string& timeRange);
core::Json analyzeDiskCapacity(const Env& env, const std::string& timeRange);

core::Json networkSeriesInfo(const std::vector<double>& all, const std::vector<double>& complete, double linkSpeed);
// The texts that project when the warning and critical thresholds are
// reached at the current slope (none for a flat or falling series).
std::vector<std::string> calculateProjections(const std::vector<double>& values, double current, double warning,
                                              double critical);
// {recommendations, overall_status} from the sections.
core::Json generateCapacityRecommendations(const core::Json& sections);
// "critical" at 85 or more, "warning" at 70 or more, else "healthy".
std::string determineCapacityStatus(double pct);
std::string arcUnavailableNote(const core::Error& err);

// The pool's 50 largest filesystems and volumes, and how many it has.
struct DatasetCapacity {
  core::Json datasets = core::Json::array();
  int64_t total = 0;
};
// Throws "failed to query datasets: %w" or "failed to parse datasets: %w".
DatasetCapacity queryPoolDatasetCapacity(const Env& env, const std::string& pool);
DatasetCapacity analyzeDatasetCapacity(const std::vector<core::Json>& rows, const std::vector<std::string>& names);

}  // namespace tools
