// get_ups_metrics: the reporting series of the monitored UPS. Six graphs
// are single series; upsvoltage has one series per voltage line, listed by
// reporting.graphs first and asked for one by one, at most kMaxFanOutItems
// of them (fanout.h; its "note" says how many were left out). Every failed or
// unreadable call becomes an {"error": text} inside the reply; the tool
// itself never fails on the middleware's account. Stateless; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/json.h"
#include "tools/record.h"
#include "velmora/caller.h"

namespace tools {

// upscharge, upsruntime, upsvoltage, upscurrent, upsfrequency, upsload,
// upstemperature: the default order and the schema's enum.
const std::vector<std::string>& upsGraphs();

core::Json upsMetricsSchema();
mcp::Reply handleGetUpsMetrics(const Env& env, const core::Json& args);

}  // namespace tools
