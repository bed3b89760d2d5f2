// Dataset and pool queries that several families share: list limits and
// notes, count and dataset-name queries, the dataset filters and existence
// query options, and pool names. Stateless and thread-safe; the query
// helpers make one middleware call each. Nothing here redacts: tool replies
// are redacted by the server on their way out.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/json.h"
#include "velmora/caller.h"

namespace tools {

struct QueryLimit {
  int64_t limit = 50;
  bool capped = false;  // the caller asked for more than 1000
};
// The argument limit: a JSON number of at least 1, fraction dropped, at most
// 1000 (capped); otherwise 50.
QueryLimit queryLimit(const core::Json& args);
inline constexpr int64_t kMaxQueryLimit = 1000;

// more alone when note is empty, else note + "; " + more.
std::string joinNote(std::string_view note, std::string_view more);

struct QueryCount {
  int64_t count = 0;
  bool ok = false;
};
// The number of rows of a query method that the filters match ({"count":
// true}). Never throws: a failed call or a reply that is no number gives ok
// false; null gives 0 with ok set.
QueryCount queryCount(const core::Context& ctx, velmora::Caller& client, const std::string& method,
                      const core::Json& filters);

struct DatasetNames {
  std::vector<std::string> names;   // in reply order
  std::set<std::string> encrypted;  // names of encrypted datasets
};
// Every dataset the filters match (no limit). Throws the client's error
// unchanged, or "failed to parse dataset names: ..." for a reply that is no
// list of objects.
DatasetNames queryDatasetNames(const core::Context& ctx, velmora::Caller& client, const core::Json& filters);

// ["type", "in", ["FILESYSTEM", "VOLUME"]]
core::Json datasetTypeFilter();
// The options of a one-dataset existence query: name only, no children,
// properties or user properties.
core::Json datasetExistenceQueryOptions();

// The names of every pool (pool.query [[]]). Throws "failed to query pools:
// %v" or "failed to parse pools: %v" (the cause's text, not kept as cause).
std::set<std::string> listPoolNames(const core::Context& ctx, velmora::Caller& client);

}  // namespace tools
