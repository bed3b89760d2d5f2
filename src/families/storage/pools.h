// The read-only storage queries: query_pools, query_datasets and
// query_snapshots, with the snapshot reply form, its order, the date read
// from a snapshot's name and the scan for snapshots with holds. Each handler
// calls the middleware, reduces every record to a fixed reply shape, sorts,
// cuts to a limit and answers with sorted, indented JSON. Stateless;
// thread-safe. Replies are redacted by the server on their way out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/json.h"
#include "mcp/types.h"
#include "tools/record.h"
#include "velmora/caller.h"

namespace tools {

// query_pools.
ToolTable poolTools();
// query_datasets and query_snapshots.
ToolTable queryTools();

// Each throws the client's error unchanged or "failed to parse ...: %w".
mcp::Reply handleQueryPools(const Env& env, const core::Json& args);
mcp::Reply handleQueryDatasets(const Env& env, const core::Json& args);
mcp::Reply handleQuerySnapshots(const Env& env, const core::Json& args);

// created: -properties.creation.parsed; dataset: dataset; else -snapshot_name.
std::string snapshotServerOrder(std::string_view order);
// Sorts reply snapshots stably: "created" newest first (by timestamp, then
// by the date read from the name), "dataset" by dataset, else by name
// descending; values that are not texts compare equal.
void sortSnapshots(std::vector<core::Json>& snapshots, std::string_view order);
core::Json simplifySnapshot(const core::Json& record);
// The date in a snapshot name (auto-2024-01-15_10-30 gives 2024-01-15
// 10:30), or "".
std::string parseSnapshotDate(std::string_view name);

struct HeldSnapshots {
  std::vector<core::Json> snapshots;  // sorted, cut to the limit
  int64_t found = 0;                  // held snapshots seen, before the cut
  bool complete = false;              // every matching snapshot was read
  bool stopped = false;               // gave up after 1000 rows
  int64_t scanned = 0;
};
inline constexpr int64_t kMaxHeldScanRows = 1000;
// Reads pages of at least 50 rows, at most 1000 rows in all, until limit held
// snapshots were seen. Throws the client's error or "failed to parse
// snapshots: %w".
HeldSnapshots queryHeldSnapshots(const core::Context& ctx, velmora::Caller& client, const core::Json& filters,
                                 const core::Json& extra, std::string_view order, int64_t limit);

}  // namespace tools
