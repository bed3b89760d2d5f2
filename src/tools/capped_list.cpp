#include "tools/capped_list.h"

#include <cmath>

#include "mcp/types.h"
#include "redact/redact.h"

namespace tools {

namespace {

// Whether core::Encode can write v: every double is finite.
bool writable(const core::Json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_object() || v.is_array()) {
    for (const auto& e : v) {
      if (!writable(e)) return false;
    }
  }
  return true;
}

}  // namespace

void CappedList::add(core::Json row) {
  if (closed_) return;
  if (!writable(row)) {
    // The encoder stops at the first such value in the reply's order, which
    // the rows kept before this one keep.
    rows_.push_back(std::move(row));
    closed_ = true;
    return;
  }
  redact::Walked walked = redact::ValueWalked(row);
  if (full_) {
    // Past the cut only the first row that redacts matters: it alone makes the
    // server re-encode the reply.
    if (walked.changed && !redacted_) {
      redacted_ = true;
      rows_.push_back(std::move(row));
    }
    return;
  }
  redacted_ = redacted_ || walked.changed;
  // The row's text in the redacted reply without escapes, unindented: no
  // longer than the text it has in the reply either way, since a row that
  // redacts is only ever written redacted.
  core::EncodeOptions options;
  options.escapeHtml = false;
  options.sortKeys = true;
  options.indent = true;
  bytes_ += core::Encode(walked.value, options).size();
  rows_.push_back(std::move(row));
  full_ = bytes_ > mcp::kMaxToolOutputBytes;
}

core::Json CappedList::take() {
  core::Json out = std::move(rows_);
  rows_ = core::Json::array();
  return out;
}

}  // namespace tools
