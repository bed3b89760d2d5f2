#include "tools/capped_list.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "mcp/types.h"
#include "redact/redact.h"
#include "tasks/jobsummary.h"
#include "tools/reply.h"

namespace tools {
namespace {

// What the client sees of a tool reply: redacted, then cut below the cap
// (the server's rule, with the note left out).
std::string shown(const core::Json& reply) {
  std::string text;
  try {
    text = redact::ToolOutput(marshalSorted(reply));
  } catch (const core::Error& e) {
    return "Error: " + e.message();
  }
  if (text.size() <= mcp::kMaxToolOutputBytes) return text;
  return tasks::TruncateText(text, mcp::kMaxToolOutputBytes - 114).text;
}

core::Json row(int i) { return {{"name", "share-" + std::to_string(i)}, {"comment", "a <b> & c"}}; }

TEST(CappedListTest, ShowsWhatTheWholeListShows) {
  struct testCase {
    const char* name;
    int rows;
    int special;  // index of the row made special, -1 for none
    core::Json value;
  };
  const testCase cases[] = {
      {"short list", 20, -1, nullptr},
      {"long list", 20000, -1, nullptr},
      {"a secret past the cut re-encodes the rows before it", 20000, 15000, "hunter2"},
      {"an unwritable value past the cut is the reply's error", 20000, 19000, std::nan("")},
      {"a long secret before the cut is shown short", 20000, 10, std::string(300000, 'x')},
  };
  for (const testCase& c : cases) {
    core::Json all = core::Json::array();
    CappedList capped;
    for (int i = 0; i < c.rows; ++i) {
      core::Json r = row(i);
      if (i == c.special) r["password"] = c.value;
      all.push_back(r);
      capped.add(std::move(r));
    }
    const core::Json whole = {{"shares", all}, {"count", c.rows}};
    const core::Json cut = {{"shares", capped.take()}, {"count", c.rows}};
    EXPECT_EQ(shown(cut), shown(whole)) << c.name;
    // Only a little past the cap is kept (the long secret aside).
    if (!c.value.is_number()) {
      EXPECT_LE(cut["shares"].dump().size(), 500000u) << c.name;
    }
  }
}

// With nothing escapable before the list, a list of rows without '<', '>' or
// '&' closes once it fills the result: a later secret could only change how
// those characters are written. Rows that hold one keep the list open.
TEST(CappedListTest, ClosesWhenNoLaterRowCanShow) {
  const auto plainRow = [](int i) { return core::Json{{"name", "share-" + std::to_string(i)}, {"comment", "a b c"}}; };
  for (const bool plain : {true, false}) {
    core::Json all = core::Json::array();
    CappedList capped(CappedList::Around::kSortedPlainBefore);
    int offered = 0;
    for (int i = 0; i < 20000; ++i) {
      core::Json r = plain ? plainRow(i) : row(i);
      if (i == 15000) r["password"] = "hunter2";
      all.push_back(r);
      if (!capped.open()) continue;
      ++offered;
      capped.add(std::move(r));
    }
    const core::Json whole = {{"count", 20000}, {"shares", all}};
    const core::Json cut = {{"count", 20000}, {"shares", capped.take()}};
    EXPECT_EQ(shown(cut), shown(whole)) << plain;
    if (plain) {
      EXPECT_LT(offered, 15000);
    } else {
      EXPECT_EQ(offered, 20000);
    }
  }
}

}  // namespace
}  // namespace tools
