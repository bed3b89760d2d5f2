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
  // What the caller promises of the reply around the list.
  enum class Around {
    kAny,
    // The reply is written sorted, and its members written before the list
    // hold no '<', '>' or '&'. A redaction then only changes how those three
    // characters are written, so once the list fills the result with rows
    // that hold none of them, no later row can change what shows and the
    // list closes.
    kSortedPlainBefore,
  };
  explicit CappedList(Around around = Around::kAny) : plainBefore_(around == Around::kSortedPlainBefore) {}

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
  bool closed_ = false;    // a kept row cannot be written, or no later row can show
  size_t measured_ = 0;    // the rows of rows_ that bytes_ counts
  bool plainBefore_;       // Around::kSortedPlainBefore
  bool plain_ = true;      // no measured row holds '<', '>' or '&'

  void measure(const core::Json& row);
};

}  // namespace tools
