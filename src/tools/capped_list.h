// A list of a tool reply built only as far as the client can see it. The
// server cuts a text result past mcp::kMaxToolOutputBytes, so the rows after
// the point where the list alone certainly fills the result never show; they
// are not kept. Two kinds of later row still change what shows and are kept:
// one the server's redaction would hide something in (a redaction anywhere
// re-encodes the whole reply without HTML escapes, which changes the rows
// before it), and one the encoder cannot write (the reply becomes that
// error). Counts and totals over all rows stay the caller's. The first
// kUnmeasuredRows rows are kept without being measured, so a short list
// costs nothing beyond the reply's own redaction and encoding; the list is
// measured once it grows past them. For a list of objects directly under the
// reply or under a plain key; not thread-safe.
#pragma once

#include <cstddef>

#include "internal/core/json.h"

namespace tools {

class CappedList {
 public:
  // Whether a later row can still change the reply; once false, the caller
  // may stop shaping rows (counts aside).
  bool open() const { return !closed_; }
  // Adds a shaped row, or drops it when it cannot change what the client sees.
  void add(core::Json row);
  // Rows kept before the list measures any.
  static constexpr size_t kUnmeasuredRows = 16;
  // The rows kept, in order; the list is left empty.
  core::Json take();

 private:
  core::Json rows_ = core::Json::array();
  size_t bytes_ = 0;       // at most the kept rows' text in the reply, redacted or not
  bool full_ = false;      // bytes_ passed the cut
  bool redacted_ = false;  // a kept row changes under the redaction
  bool closed_ = false;    // a kept row cannot be written
  size_t measured_ = 0;    // the rows of rows_ that bytes_ counts

  void measure(const core::Json& row);
};

}  // namespace tools
