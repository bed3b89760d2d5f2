// The session's line handling: what it answers itself for malformed input,
// which replies it drops, and how the end of its input or output ends it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_registry.h"
#include "internal/core/log.h"
#include "mcp/protocol.h"
#include "mcp/results.h"
#include "mcp/session.h"
#include "stdio_fakes.h"

namespace mcp {
namespace {

using testing::FakeRegistry;
using testing::Latch;
using testing::LineSink;
using testing::PipeSource;

// A session on its own thread; Finish ends the input and returns Run's error text.
struct Fixture {
  explicit Fixture(FakeRegistry& reg, SessionLimits limits = {}, bool debug = false)
      : session(reg, "1.2.3", debug, in, out, limits), thread([this] {
          try {
            session.Run(core::Context::Background());
          } catch (const core::Error& e) {
            // Kept for Finish, since an exception that leaves a thread's function ends the whole
            // process.
            runError = e.message();
          }
        }) {}
  // Joins the thread even when an ASSERT leaves the test early; destroying a joinable std::thread
  // would terminate the process.
  ~Fixture() { Finish(); }
  // Can be called again, as the destructor does after an explicit call: joinable() is false by
  // then. runError needs no lock because it is read after the join.
  std::string Finish() {
    in.End();
    if (thread.joinable()) thread.join();
    return runError;
  }

  PipeSource in;
  LineSink out;
  Session session;
  std::string runError;
  // Declared last because members are built in this order: the thread uses in, out, session and
  // runError as soon as it starts.
  std::thread thread;
};

const char* kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
const char* kPingReply = R"({"jsonrpc":"2.0","id":1,"result":{}})"
                         "\n";

// Replies are compared by position, so the error lines must come in input order. A usable id is
// echoed with its exact spelling, as 7.50 shows; a missing or invalid one, such as an object,
// becomes null. The ping at the end proves that the session still reads after all the bad lines.
TEST(SessionLines, MalformedInputGetsErrorLinesAndReadingGoesOn) {
  struct Case {
    std::string input;
    std::string want;
  } cases[] = {
      {"",
       R"j({"error":{"code":-32700,"message":"Parse error: unexpected end of JSON input (at offset 0)"},"id":null,"jsonrpc":"2.0"})j"},
      {"   ",
       R"j({"error":{"code":-32700,"message":"Parse error: unexpected end of JSON input (at offset 3)"},"id":null,"jsonrpc":"2.0"})j"},
      {"<tag> & more",
       R"j({"error":{"code":-32700,"message":"Parse error: invalid character '\u003c' looking for beginning of value (at offset 0)"},"id":null,"jsonrpc":"2.0"})j"},
      {R"({"jsonrpc":"2.0","id":"a"})",
       R"({"error":{"code":-32600,"message":"Invalid Request: a message needs a method, a result or an error"},"id":"a","jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":{},"method":"x"})",
       R"({"error":{"code":-32600,"message":"Invalid Request: id must be a string or a number"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"1.0","id":7.50,"method":"x"})",
       R"({"error":{"code":-32600,"message":"Invalid Request: jsonrpc must be \"2.0\""},"id":7.50,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"x","params":5})",
       R"({"error":{"code":-32600,"message":"Invalid Request: params must be an object or an array"},"id":3,"jsonrpc":"2.0"})"},
      {"[1]",
       R"({"error":{"code":-32600,"message":"Invalid Request: a JSON-RPC message must be a JSON object"},"id":null,"jsonrpc":"2.0"})"},
  };
  FakeRegistry reg;
  Fixture f(reg);
  for (const Case& c : cases) f.in.FeedLine(c.input);
  f.in.FeedLine(kPing);
  std::vector<std::string> writes = f.out.WaitForWrites(std::size(cases) + 1);
  ASSERT_EQ(writes.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].input);
    EXPECT_EQ(writes[i], cases[i].want + "\n");
  }
  EXPECT_EQ(writes.back(), kPingReply);
}

TEST(SessionLines, OverlongLineIsRejectedLoggedAndSkipped) {
  std::vector<std::string> logs;
  std::mutex logsMu;
  core::SetLogSink([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(logsMu);
    logs.emplace_back(line);
  });
  FakeRegistry reg;
  // kPing is exactly 40 bytes long, so it just fits this limit, while the padded request before it
  // does not.
  Fixture f(reg, SessionLimits{.maxLineBytes = 40});
  f.in.FeedLine(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":"xxxxxxxx"}})");
  f.in.FeedLine(kPing);
  f.out.WaitForWrites(2);
  // The session's thread must be gone before the sink is removed and logs is read without its
  // lock.
  f.Finish();
  core::SetLogSink(nullptr);
  // The rejected line carried id 1, but its error has a null id because the line is dropped
  // without being parsed.
  EXPECT_EQ(
      f.out.Writes(),
      (std::vector<std::string>{
          R"({"error":{"code":-32600,"message":"Request too large: the limit is 40 bytes"},"id":null,"jsonrpc":"2.0"})"
          "\n",
          kPingReply}));
  ASSERT_EQ(logs.size(), 1u);
  // Only the end is compared, as the line starts with a date that changes.
  EXPECT_TRUE(logs[0].ends_with(" Rejected a request longer than 40 bytes\n")) << logs[0];
}

// The ping is read last, so its reply being the only write shows that neither earlier line was
// answered. The empty result of Finish shows that dropping a request is no session error.
TEST(SessionLines, RequestWithoutIdIsDroppedButNotificationsPass) {
  FakeRegistry reg;
  Fixture f(reg);
  f.in.FeedLine(R"({"jsonrpc":"2.0","method":"tools/list"})");
  f.in.FeedLine(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  f.in.FeedLine(kPing);
  f.out.WaitForWrites(1);
  EXPECT_EQ(f.Finish(), "");
  EXPECT_EQ(f.out.Writes(), std::vector<std::string>{kPingReply});
}

TEST(SessionLines, CancelledReplyIsDroppedForThatExactIdOnly) {
  FakeRegistry reg;
  // Declared before the fixture, like reg, so both outlive the session that runs the tool.
  Latch gate;
  reg.Add(Tool{"block", "", core::Json{{"type", "object"}}, std::nullopt},
          [&gate](const core::Context& ctx, auto&&...) {
            // Cancelling request 7 ends its context and wakes this wait, yet the tool still
            // returns "done". The session therefore has a finished reply in hand that it must
            // drop.
            gate.Wait(ctx);
            return ElicitResult{"done", {}};
          });
  std::mutex logMu;
  std::condition_variable logCv;
  bool dropped = false;  // guarded by logMu
  core::SetLogSink([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(logMu);
    if (line.find("Dropping the reply to cancelled request 7\n") != std::string_view::npos) dropped = true;
    logCv.notify_all();
  });
  Fixture f(reg, {}, /*debug=*/true);
  const std::string call = R"(,"method":"tools/call","params":{"name":"block"}})";
  // Ids match by type and spelling: the number 7, the string "7" and the number 7.0 are three
  // different requests, and only the first is cancelled below.
  for (const char* id : {"7", "\"7\"", "7.0", "8"}) f.in.FeedLine(std::string(R"({"jsonrpc":"2.0","id":)") + id + call);
  // All four calls must have reached the registry first, so that the cancellation meets a running
  // request.
  reg.WaitForCalls(4);
  f.in.FeedLine(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})");
  // No request has id 99, so this one must change nothing.
  f.in.FeedLine(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99}})");
  // The ping's reply shows that both cancellations were read.
  f.in.FeedLine(R"({"jsonrpc":"2.0","id":100,"method":"ping"})");
  f.out.WaitForReply(100);
  gate.Open();
  for (core::Json id : {core::Json("7"), core::Parse("7.0"), core::Json(8)}) {
    EXPECT_EQ(f.out.WaitForReply(id)["result"]["content"][0]["text"], "done") << id.dump();
  }
  // The mark ended with its request: once its reply was dropped, the id can be used again.
  {
    std::unique_lock<std::mutex> lock(logMu);
    ASSERT_TRUE(logCv.wait_for(lock, testing::kWaitBound, [&] { return dropped; }));
  }
  // The gate is already open, so this call returns without waiting.
  f.in.FeedLine(std::string(R"({"jsonrpc":"2.0","id":7)") + call);
  EXPECT_EQ(f.out.WaitForReply(7)["result"]["content"][0]["text"], "done");
  f.Finish();
  core::SetLogSink(nullptr);
  // Number text is kept while parsing so that 7 and 7.0 stay apart. The single 7 in the list
  // belongs to the second use of the id; a reply to the cancelled request would add another.
  // Sorting is by text, which puts the quoted id first and 100 before 7.
  std::vector<std::string> ids;
  for (const std::string& w : f.out.Writes())
    ids.push_back(core::EncodeCompact(core::Parse(w, {.keepNumberText = true})["id"]));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"\"7\"", "100", "7", "7.0", "8"}));
}

// For a wrapped error the message comes from the outside and the code and data from the WireError
// within. Data is redacted as JSON, so 1.50 keeps its spelling while the members come out sorted
// by name. An error that is no WireError gets code 0 and no data.
TEST(SessionLines, ReplyErrorsAreRedacted) {
  struct Case {
    Message reply;
    std::string want;
  } cases[] = {
      {Message::Failure(RequestId::Number("1"),
                        WireError(-32000, "login failed password=hunter2", R"( "password=hunter2" )")),
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"login failed password=[REDACTED]","data":"password=[REDACTED]"}})"},
      {Message::Failure(RequestId::Number("2"),
                        core::Wrap("call failed password=hunter2",
                                   WireError(-32001, "inner", R"({"password":"hunter2","n":1.50})"))),
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32001,"message":"call failed password=[REDACTED]","data":{"n":1.50,"password":"[REDACTED]"}}})"},
      {Message::Failure(RequestId::String("3"), core::ErrCanceled),
       R"({"jsonrpc":"2.0","id":"3","error":{"code":0,"message":"context canceled"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(core::Encode(EncodeMessage(RedactResponseError(c.reply))), c.want);
  }
}

// Blank data becomes empty. The last case lacks its closing quote and so is no valid JSON; it is
// redacted as plain text instead of being passed on or dropped.
TEST(RedactErrorData, StringsAsTextOthersAsJson) {
  struct Case {
    std::string data;
    std::string want;
  } cases[] = {
      {"", ""},
      {"  \n", ""},
      {R"("password=hunter2")", R"("password=[REDACTED]")"},
      {R"("plain text")", R"("plain text")"},
      {R"({"token":"abc","name":"x"})", R"({"name":"x","token":"[REDACTED]"})"},
      {R"(["a",2])", R"(["a",2])"},
      {R"("broken password=hunter2)", R"("broken password=[REDACTED])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(RedactErrorData(c.data), c.want);
  }
}

TEST(SessionLines, ConcurrentRepliesAreWholeLines) {
  FakeRegistry reg;
  const std::string big(10000, 'x');
  reg.AddText("big", big);
  reg.AddText("small", "s");
  // Set before the session starts, because FindTool reads this set without a lock. It lets the
  // session run "small" on its reader's thread, so those replies can compete with the ones for
  // "big".
  reg.inMemory.insert("small");
  Fixture f(reg);
  constexpr int kCalls = 200;
  for (int id = 1; id <= kCalls; id++) {
    f.in.FeedJson({{"jsonrpc", "2.0"},
                   {"id", id},
                   {"method", "tools/call"},
                   {"params", {{"name", id % 2 == 0 ? "big" : "small"}}}});
  }
  std::vector<std::string> writes = f.out.WaitForWrites(kCalls);
  ASSERT_EQ(writes.size(), static_cast<size_t>(kCalls));
  for (const std::string& w : writes) {
    // The first newline must also be the last byte, which fails if two replies were mixed or
    // joined in one write.
    ASSERT_EQ(w.find('\n'), w.size() - 1);
    core::Json m = core::Parse(w);
    // Replies can arrive in any order, so the id tells which text belongs to each: even ids called
    // "big", odd ones "small".
    EXPECT_EQ(m["result"]["content"][0]["text"], m["id"].get<int>() % 2 == 0 ? big : "s");
  }
}

TEST(SessionLines, StdoutFailureEndsTheSessionWithItsError) {
  const std::string broken = "failed to write to stdout: write /dev/stdout: broken pipe";
  FakeRegistry reg;
  reg.AddText("echo", "hello");
  // The reader's own error reply, a built-in's reply and a worker's reply alike.
  for (std::string line : {std::string("not json"), std::string(kPing),
                           std::string(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo"}})")}) {
    SCOPED_TRACE(line);
    Fixture f(reg);
    // Set before the line is fed, so that the very first write fails. The input is not ended here:
    // the thread is joined directly, and so the failed write alone has to end Run.
    f.out.FailWith("write /dev/stdout: broken pipe");
    f.in.FeedLine(line);
    // Reading stops after the failed write; what follows is never answered.
    f.thread.join();
    EXPECT_EQ(f.runError, broken);
  }
}

TEST(SessionLines, LastLineWithoutLineEndThenEndOfInput) {
  FakeRegistry reg;
  Fixture f(reg);
  // Feed adds no line end, so the request is complete only once Finish ends the input, and it must
  // still be answered.
  f.in.Feed(kPing);
  EXPECT_EQ(f.Finish(), "");
  EXPECT_EQ(f.out.Writes(), std::vector<std::string>{kPingReply});
}

// The input is never ended, so only the cancelled context can make Run return, and it does so by
// throwing.
TEST(SessionLines, RunEndsWithItsContext) {
  FakeRegistry reg;
  PipeSource in;
  LineSink out;
  Session session(reg, "1.2.3", false, in, out);
  core::Context ctx = core::Context::Background().WithCancel();
  // Run blocks the test's own thread, so a second one cancels. It waits for the ping's reply
  // first, which proves that the session was already running.
  std::thread canceller([&] {
    in.FeedLine(kPing);
    out.WaitForWrites(1);
    ctx.Cancel();
  });
  try {
    session.Run(ctx);
    // Unlike FAIL, this does not return from the test, so canceller is still joined below.
    ADD_FAILURE() << "no error";
  } catch (const core::Error& e) {
    EXPECT_TRUE(core::Is(e, core::ErrCanceled)) << e.message();
  }
  canceller.join();
  EXPECT_EQ(out.Writes(), std::vector<std::string>{kPingReply});
}

}  // namespace
}  // namespace mcp
