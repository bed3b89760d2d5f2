// query_jobs: the middleware's jobs, newest first, optionally narrowed to
// one state and one method, each reduced to a compact entry of at most
// 4 KiB with long results and error texts redacted, cut and flagged.
// Stateless; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/json.h"
#include "tools/record.h"
#include "velmora/caller.h"

namespace tools {

// The states the filter accepts besides "ALL".
inline constexpr std::array<std::string_view, 5> kJobStates = {"WAITING", "RUNNING", "SUCCESS", "FAILED", "ABORTED"};
inline constexpr int64_t kMaxJobsLimit = 9999;

// query_jobs.
ToolTable jobTools();

// Throws its argument refusals ("invalid arguments for tool query_jobs:
// ...; nothing was executed") before any call, "failed to query jobs: %w"
// or "failed to parse jobs: %w".
mcp::Reply handleQueryJobs(const Env& env, const core::Json& args);

// One job record as a query_jobs entry, fitted to 4096 bytes.
core::Json jobEntry(const core::Json& job);

}  // namespace tools
