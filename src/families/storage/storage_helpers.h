// Helpers of the storage tools: the dataset capacity fields, the reply form
// of a dataset and its order. Stateless and thread-safe. Nothing here
// redacts: tool replies are redacted by the server on their way out.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "families/common/dataset_queries.h"
#include "internal/core/context.h"
#include "internal/core/json.h"
#include "tools/members.h"
#include "tools/reply.h"
#include "velmora/caller.h"

namespace tools {

// The set's members in byte order.
std::vector<std::string> mapKeys(const std::set<std::string>& keys);

// The 12 ZFS properties query_datasets asks for.
const std::vector<std::string>& datasetCapacityFields();
// The middleware order of a dataset order text: name, -available.parsed or
// -used.parsed.
std::string datasetServerOrder(std::string_view order);
// Sorts reply datasets stably: "used" and "available" largest first (rows
// without a number after those with one), ties and every other order by
// name.
void sortDatasets(std::vector<core::Json>& datasets, std::string_view order);
// The comparator of sortDatasets, for stableSortOrder; it reads only the
// members kDatasetSortFields names.
std::function<bool(const core::Json&, const core::Json&)> datasetLess(std::string_view order);
inline constexpr std::array<std::string_view, 3> kDatasetSortFields = {"available_bytes", "name", "used_bytes"};
// The reply form of a pool.dataset.query row.
// The members of a dataset record that simplifyDataset reads; a reply can
// be decoded with only these.
FieldList datasetRecordFields();
core::Json simplifyDataset(const core::Json& record);
// How many names are direct children of name (name + "/" + one component).
int64_t datasetChildrenCount(std::string_view name, const std::vector<std::string>& names);

}  // namespace tools
