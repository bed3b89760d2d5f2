// The short summary a human approves before a destructive call runs: a
// headline and facts, each fact showing values through the JSON redaction,
// and the redacted, budget-cut form in which it is displayed. Pure values and
// functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/json.h"

namespace tools {

// The most bytes a displayed summary holds: the headline, each shown fact
// and one byte per fact.
inline constexpr size_t kConfirmSummaryBudget = 2048;
// Shown in place of the facts that do not fit.
inline constexpr std::string_view kMoreChangesNotShown = "more changes not shown";

struct ConfirmSummary {
  std::string headline;
  std::vector<std::string> facts;  // left out of the JSON form when empty

  // The headline is blank after trimming white space. An absent summary is
  // empty too (callers hold summaries in std::optional).
  bool empty() const;
  // The headline and facts passed through the text redaction, trimmed, blank
  // facts dropped, cut to kConfirmSummaryBudget with kMoreChangesNotShown
  // replacing what does not fit. This summary is not changed.
  ConfirmSummary forDisplay() const;
};

// {"headline": ..., "facts": [...]}, facts left out when empty.
core::Json ToJson(const ConfirmSummary& summary);

ConfirmSummary newConfirmSummary(std::string headline, std::vector<std::string> facts = {});

// How a fact shows one value: the compact JSON (<>& escaped) of value after
// redacting the object {key: value}; "[REDACTED]" when it cannot be encoded.
// A text shows in quotes; a value under a secret-looking key as
// "\"[REDACTED]\"".
std::string confirmShown(std::string_view key, const core::Json& value);
// key + ": " + confirmShown(key, value), e.g. app: "web".
std::string confirmFact(std::string_view key, const core::Json& value);
// key + ": " + true or false.
std::string confirmBoolFact(std::string_view key, bool flag);

// The longest prefix of text of at most max bytes that is valid UTF-8 as a
// whole; text unchanged when max < 1 or max >= its length.
std::string truncateBytes(std::string_view text, long long max);

}  // namespace tools
