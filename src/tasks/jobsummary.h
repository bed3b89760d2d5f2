// Bounding of middleware texts and values before they go into a task or a
// tool reply: byte cuts at UTF-8 character boundaries, redact-then-cut for
// texts, a 4096-byte bound for job results, and compact summaries of
// application and job records that shrink in fixed steps until they fit.
// Nothing here fails: values that cannot be encoded are kept, printed or
// dropped as each function says. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/json.h"

namespace tasks {

inline constexpr size_t kMaxResultBytes = 4096;
inline constexpr size_t kMaxSummaryBytes = 4096;
inline constexpr size_t kMaxJobTextBytes = 2000;

struct CutText {
  std::string text;
  bool cut = false;
};

// s cut to at most max bytes, never inside a multi-byte character.
CutText TruncateText(std::string_view s, size_t max);
// s redacted, then cut to max bytes; cut says whether the redacted text was
// longer than max.
CutText BoundText(std::string_view s, size_t max);

struct BoundedResult {
  std::optional<core::Json> value;  // absent for a null result
  bool truncated = false;
  int64_t sizeBytes = 0;  // JSON size of the unredacted value
};

// A job's result redacted and bounded to 4096 bytes of compact JSON: kept
// whole when it fits, else an application summary (app-like objects) or the
// cut JSON text.
BoundedResult BoundResult(const core::Json& v);

// A compact summary of a job record, already fitted to 4096 bytes. job is
// not changed.
core::Json SummarizeJob(const core::Json& job);
// Shrinks m in place until its indented JSON fits 4096 bytes and returns it.
core::Json& FitJobSummary(core::Json& m);

// Helpers of the above, also used by the application health check.
bool isAppEntry(const core::Json& v);  // an object with text name and text state
core::Json SummarizeApp(const core::Json& app);
core::Json boundText(const core::Json& v, size_t max);
void shrinkJobText(core::Json& m, size_t cap);
// The server's ordinary JSON encoding (compact, sorted keys, HTML-escaped);
// nullopt when v cannot be encoded.
std::optional<std::string> encodeJson(const core::Json& v);

}  // namespace tasks
