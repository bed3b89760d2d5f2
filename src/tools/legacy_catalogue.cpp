#include "tools/legacy_catalogue.h"

#include <map>
#include <string>

namespace tools {

namespace {

// One row per tool not yet declared as a record. Today every tool runs on
// every supported release.
const std::vector<LegacyRow>& rows() {
  // Built on the first call (thread-safe static initialisation) and never
  // changed, so rows and the string views into them live for the process.
  static const std::vector<LegacyRow> table = {
  };
  return table;
}

}  // namespace

const std::vector<LegacyRow>& legacyCatalogue() { return rows(); }

const LegacyRow* legacyRow(std::string_view name) {
  // Built on first use from the table above; the rows outlive the index.
  static const std::map<std::string_view, const LegacyRow*> index = [] {
    std::map<std::string_view, const LegacyRow*> byName;
    for (const LegacyRow& row : rows()) byName.emplace(row.name, &row);
    return byName;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

}  // namespace tools
