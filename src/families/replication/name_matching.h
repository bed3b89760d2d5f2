// Snapshot-name matching: the regular expression of a periodic snapshot
// task's naming schema (strftime-style directives), the name rule of a
// replication task (its name_regex, or its naming schemas and those of its
// bound snapshot tasks), and a snapshot's creation transaction group, which
// orders the snapshots of one dataset. Pure and thread-safe: the directive
// table is built once and only read, and a matcher owns its compiled
// expressions. Nothing here fails; a rule that cannot be used gives no
// matcher or a pattern that matches nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/core/json.h"

namespace re2 {
class RE2;
}

namespace tools {

// The compiled expression that matches exactly the names the schema makes,
// or null (matching nothing) for a schema that is not UTF-8.
std::shared_ptr<const re2::RE2> namingSchemaRegexp(std::string_view schema);
// Whether the whole name matches; a null pattern matches nothing.
bool patternMatches(const std::shared_ptr<const re2::RE2>& pattern, std::string_view name);

// Whether a snapshot name (the part after "@") follows a replication task's
// naming rules: true at the first of its expressions that matches.
class NameMatcher {
 public:
  explicit NameMatcher(std::vector<std::shared_ptr<const re2::RE2>> patterns) : patterns_(std::move(patterns)) {}
  bool operator()(std::string_view name) const;

 private:
  std::vector<std::shared_ptr<const re2::RE2>> patterns_;
};

// The task's matcher; none when its name_regex does not compile or it names
// no rule at all.
std::optional<NameMatcher> replicationNameMatcher(const core::Json& row);

// The snapshot row's createtxg (or properties.createtxg.value) as an
// unsigned decimal; none for a missing, signed, malformed or overflowing
// text.
std::optional<uint64_t> snapshotTxg(const core::Json& row);

}  // namespace tools
