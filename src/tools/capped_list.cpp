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
  if (rows_.size() < kUnmeasuredRows) {
    // Too few rows to fill the result: keeping them all changes nothing the
    // client sees, and measuring them would cost a redaction and an encode
    // each that the reply repeats anyway.
    rows_.push_back(std::move(row));
    return;
  }
  // The list grows: the rows kept so far are measured once, in order.
  while (measured_ < rows_.size() && !full_) measure(rows_[measured_++]);
  measured_ = rows_.size();
  if (closed_) return;
  if (full_) {
    // Past the cut only the first row that redacts matters: it alone makes the
    // server re-encode the reply.
    if (!redacted_ && redact::ValueWalked(row).changed) {
      redacted_ = true;
      rows_.push_back(std::move(row));
      measured_ = rows_.size();
    }
    return;
  }
  measure(row);
  rows_.push_back(std::move(row));
  measured_ = rows_.size();
}

void CappedList::measure(const core::Json& row) {
  redact::Walked walked = redact::ValueWalked(row);
  redacted_ = redacted_ || walked.changed;
  // The row's text in the redacted reply without escapes, indented: no
  // longer than the text it has in the reply either way, since a row that
  // redacts is only ever written redacted.
  core::EncodeOptions options;
  options.escapeHtml = false;
  options.sortKeys = true;
  options.indent = true;
  const std::string text = core::Encode(walked.value, options);
  bytes_ += text.size();
  full_ = bytes_ > mcp::kMaxToolOutputBytes;
  plain_ = plain_ && text.find_first_of("<>&") == std::string::npos;
  // Escaped or not, the rows that show are then the same bytes.
  if (full_ && plain_ && plainBefore_) closed_ = true;
}

core::Json CappedList::take() {
  core::Json out = std::move(rows_);
  rows_ = core::Json::array();
  return out;
}

}  // namespace tools
