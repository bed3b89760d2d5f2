#include "families/common/dataset_queries.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "internal/core/errors.h"
#include "tools/members.h"
#include "tools/reply.h"

namespace tools {

QueryLimit queryLimit(const core::Json& args) {
  const std::optional<double> v = floatField(args, "limit");
  // !(v >= 1) also catches NaN.
  if (!v || !(*v >= 1)) return {};
  // Beyond the cap the reply says so (capped) instead of quietly holding fewer
  // rows than asked for.
  if (*v > static_cast<double>(kMaxQueryLimit)) return {kMaxQueryLimit, true};
  return {static_cast<int64_t>(std::trunc(*v)), false};
}

std::string joinNote(std::string_view note, std::string_view more) {
  if (note.empty()) return std::string(more);
  return fmt::format("{}; {}", note, more);
}

QueryCount queryCount(const core::Context& ctx, velmora::Caller& client, const std::string& method,
                      const core::Json& filters) {
  try {
    // {"count": true} makes the middleware count the matches instead of returning
    // them.
    const core::Json v = core::Parse(client.Call(ctx, method, core::Json::array({filters, {{"count", true}}})));
    // A null count: nothing matched.
    if (v.is_null()) return {0, true};
    const std::optional<int64_t> n = truncatedInt(v);
    if (!n) return {};
    return {*n, true};
  } catch (const core::Error&) {
    // A count only adds a figure beside a list; a failure leaves it out rather
    // than failing the tool.
    return {};
  }
}

DatasetNames queryDatasetNames(const core::Context& ctx, velmora::Caller& client, const core::Json& filters) {
  // Name and encryption only: this can list every dataset of the appliance, so
  // each row is kept small.
  const core::Json options = {
      {"select", {"name", "encrypted"}},
      {"extra", {{"retrieve_children", false}, {"properties", {"encryption"}}, {"retrieve_user_props", false}}}};
  const std::string raw = client.Call(ctx, "pool.dataset.query", core::Json::array({filters, options}));
  std::vector<core::Json> rows;
  try {
    rows = decodeObjectList(raw);
  } catch (const core::Error& e) {
    throw core::Wrap("failed to parse dataset names", e);
  }
  DatasetNames out;
  for (const auto& row : rows) {
    const std::string name = textOrEmpty(row, "name");
    // A row without a name can be neither matched nor reported.
    if (name.empty()) continue;
    out.names.push_back(name);
    if (isTrue(row, "encrypted")) out.encrypted.insert(name);
  }
  return out;
}

// Filesystems and volumes: the kinds of dataset the storage tools report on.
core::Json datasetTypeFilter() { return core::Json::array({"type", "in", {"FILESYSTEM", "VOLUME"}}); }

core::Json datasetExistenceQueryOptions() {
  return {
      // Existence is all that is asked, so no properties or children are fetched.
      {"select", {"name"}},
      {"extra", {{"retrieve_children", false}, {"properties", core::Json::array()}, {"retrieve_user_props", false}}}};
}

std::set<std::string> listPoolNames(const core::Context& ctx, velmora::Caller& client) {
  std::string raw;
  try {
    // [[]]: no filters, every pool.
    raw = client.Call(ctx, "pool.query", core::Json::array({core::Json::array()}));
  } catch (const core::Error& e) {
    throw core::Error("failed to query pools: " + e.message());
  }
  core::Json v;
  try {
    v = core::Parse(raw);
  } catch (const core::Error& e) {
    throw core::Error("failed to parse pools: " + e.message());
  }
  // null is an empty list; anything else is no pool list.
  if (!v.is_array() && !v.is_null()) {
    throw core::Error(fmt::format("failed to parse pools: reply is {}, not a list", kindName(v)));
  }
  std::set<std::string> names;
  if (v.is_null()) return names;
  for (const auto& row : v) {
    const std::string name = textOrEmpty(row, "name");
    if (!name.empty()) names.insert(name);
  }
  return names;
}

}  // namespace tools
