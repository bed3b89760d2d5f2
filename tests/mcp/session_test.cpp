/*
 * Runs an MCP session against fake input and output and checks the JSON-RPC lines it writes, byte
 * for byte where key order matters. Most tests put tools on a FakeRegistry, start a Served, which
 * runs the session's loop on a thread of its own, then ask for one reply or feed several messages
 * and pick the replies by id. Latches hold tools inside a call so that slots, waiting and
 * time-outs can be observed. Tools are registered before the session starts, and what they capture
 * is declared ahead of it, so that it outlives the session. The tests near the end call the
 * helpers for elicitation answers, output cutting and confirmation tokens directly.
 */
#include "mcp/session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fake_registry.h"
#include "internal/core/log.h"
#include "mcp/results.h"
#include "stdio_fakes.h"

namespace mcp {
namespace {

using testing::FakeRegistry;
using testing::Latch;
using testing::LineSink;
using testing::PipeSource;

// Collects log lines; a test can wait for one that contains a text.
class LogCapture {
 public:
  // The sink keeps a pointer to this object, so the capture must outlive the threads that log.
  // Declare it before the Served, whose destructor then joins the session's thread first.
  LogCapture() {
    core::SetLogSink([this](std::string_view line) {
      // Log lines may arrive on a session thread while the test's thread is searching them, hence
      // the lock. The view is copied into a string of its own, as it need not stay valid after the
      // call.
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
  }
  // The body runs before the members are destroyed, so the sink is gone before the mutex and the
  // lines it uses.
  ~LogCapture() { core::SetLogSink(nullptr); }
  // Returns false if the text has not shown up within kWaitBound. The condition is tested before
  // the first sleep, so a line logged before the call counts too.
  bool WaitFor(const std::string& text) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, testing::kWaitBound, [&] {
      for (const std::string& l : lines_) {
        if (l.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  // Guards lines_; cv_ is signalled after every line added.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// The session serving a fake registry on a thread of its own.
class Served {
 public:
  // Members are built in the order they are declared, not the order listed here: in, out and
  // runError first, then session_, and thread_ last. The new thread uses them at once, so thread_
  // must remain the last member.
  explicit Served(FakeRegistry& reg, SessionLimits limits = {}, bool debug = false)
      : session_(reg, "1.2.3", debug, in, out, limits), thread_([this] {
          // An exception that left the thread's function would end the whole process, so a
          // core::Error is turned into text for the test to compare.
          try {
            session_.Run(core::Context::Background());
          } catch (const core::Error& e) {
            runError = e.message();
          }
        }) {}
  // Destroying a std::thread that is still joinable terminates the process, so the join has to
  // happen here even when a test leaves early through an ASSERT.
  ~Served() { Stop(); }
  // Ending the input lets Run return, and the join waits for that. A second call is harmless to
  // the join because joinable() is false by then, which lets a test stop the session itself before
  // the destructor does.
  void Stop() {
    in.End();
    if (thread_.joinable()) thread_.join();
  }

  // Sends one request and returns the whole reply line's message.
  core::Json Ask(const core::Json& request) {
    // The reply is matched by id, so other replies may be written in between. The request must
    // carry an id; notifications go through in.FeedJson instead.
    in.FeedJson(request);
    return out.WaitForReply(request["id"]);
  }
  // The raw reply line to a request with a numeric id.
  std::string AskRaw(const core::Json& request) {
    // Ask gives a parsed value, which no longer shows the exact bytes. The written lines are
    // therefore parsed one by one until one equals the reply, and that line is returned without
    // its final newline. Of two equal lines the earlier one is returned.
    core::Json reply = Ask(request);
    for (const std::string& w : out.Writes()) {
      core::Json m = core::Parse(w);
      if (m == reply) return w.substr(0, w.size() - 1);
    }
    // No written line equals the reply; the empty string then fails the caller's comparison with
    // the expected line.
    return {};
  }

  // The thread that runs the session's reader.
  std::thread::id ReaderThread() const { return thread_.get_id(); }

  // Public so that tests can feed messages without waiting and collect replies in any order. Both
  // are declared before session_, which is built on them, so they are also destroyed after it.
  PipeSource in;
  LineSink out;
  // Stays empty when Run returns normally. It is written on the session's thread without a lock,
  // so read it only after Stop has joined that thread.
  std::string runError;

 private:
  Session session_;
  std::thread thread_;
};

// Null params leave the key out altogether rather than sending null: request(3, "ping") has just
// jsonrpc, id and method.
core::Json request(int id, const std::string& method, core::Json params = nullptr) {
  core::Json r{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) r["params"] = std::move(params);
  return r;
}

// The _meta of a stateless request: it names the protocol version and the client's capabilities in
// the request itself, so no initialize has to come first.
core::Json modernMeta(core::Json caps = core::Json::object()) {
  return core::Json{{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                    {"io.modelcontextprotocol/clientCapabilities", std::move(caps)}};
}

// Passing nullptr as args sends "arguments": null, which is a different message from one without
// the key; ArgumentsMustBeAnObject sends both.
core::Json call(const std::string& name, core::Json args = core::Json::object()) {
  return core::Json{{"name", name}, {"arguments", std::move(args)}};
}

// Fits only replies that carry a result with text as the first content item. A JSON-RPC error has
// no result, so tests compare its "error" member instead.
std::string textOf(const core::Json& reply) { return reply["result"]["content"][0]["text"].get<std::string>(); }

// The four flags are read-only, destructive, idempotent and open-world, in that order, as the
// expected listing shows. A false read-only or idempotent flag is left out of the listing, while
// destructive and open-world are written even when false: zap's {false, true, true, false} yields
// destructiveHint true, idempotentHint true and openWorldHint false.
void addAnnotatedTools(FakeRegistry& reg) {
  reg.Add(Tool{"zap", "Deletes.", core::Json{{"type", "object"}}, ToolAnnotations{false, true, true, false}},
          [](auto&&...) {
            return ElicitResult{"zapped", {}};
          });
  reg.Add(Tool{"look", "Reads.", core::Json{{"type", "object"}}, ToolAnnotations{true, false, false, true}},
          [](auto&&...) {
            return ElicitResult{"seen", {}};
          });
  // Not listed, yet still callable: the handler's own exception supplies the refusal that the
  // client gets to see.
  reg.Add(
      Tool{"hidden", "Hidden.", core::Json{{"type", "object"}}, std::nullopt},
      [](auto&&...) -> ElicitResult { throw core::Error("tool hidden is disabled by the deny list"); },
      /*listed=*/false);
}

// The steps share one session and depend on their order: the handshake comes first, and the second
// initialize near the end is refused because of it. Whole lines are compared, so the order of keys
// is part of what is checked.
TEST(Session, LegacyHandshakeListingAndPing) {
  FakeRegistry reg;
  // zap is added before look, but the listing below expects look first.
  addAnnotatedTools(reg);
  Served s(reg);
  EXPECT_EQ(
      s.AskRaw(request(1, "initialize", {{"protocolVersion", "2025-06-18"}, {"capabilities", core::Json::object()}})),
      R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"velmora-mcp","version":"1.2.3"}}})");
  // A notification has no id and gets no reply, so it is fed without waiting. The next request
  // shows that the session went on.
  s.in.FeedJson({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  EXPECT_EQ(
      s.AskRaw(request(2, "tools/list")),
      R"({"jsonrpc":"2.0","id":2,"result":{"tools":[)"
      R"({"name":"look","description":"Reads.","inputSchema":{"type":"object"},"annotations":{"readOnlyHint":true,"destructiveHint":false,"openWorldHint":true}},)"
      R"({"name":"zap","description":"Deletes.","inputSchema":{"type":"object"},"annotations":{"destructiveHint":true,"idempotentHint":true,"openWorldHint":false}}]}})");
  EXPECT_EQ(s.AskRaw(request(3, "ping")), R"({"jsonrpc":"2.0","id":3,"result":{}})");
  EXPECT_EQ(s.AskRaw(request(4, "resources/list")),
            R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method not found"}})");
  // The version is the same as in the first handshake; repeating initialize is an error
  // regardless, and the session stays as it was.
  EXPECT_EQ(
      s.AskRaw(request(5, "initialize", {{"protocolVersion", "2025-06-18"}})),
      R"({"jsonrpc":"2.0","id":5,"error":{"code":-32600,"message":"Invalid Request: the session is already initialized"}})");
  // Joins the session's thread, which makes runError readable on the next line.
  s.Stop();
  EXPECT_EQ(s.runError, "");
}

// An unknown version in the handshake is not an error: the server answers with the newest version
// of the handshake generation. That is 2025-11-25 and not 2026-07-28, which is served through
// _meta without a handshake.
TEST(Session, UnknownLegacyVersionGetsTheNewest) {
  FakeRegistry reg;
  Served s(reg);
  core::Json reply = s.Ask(request(1, "initialize", {{"protocolVersion", "2024-10-07"}}));
  EXPECT_EQ(reply["result"]["protocolVersion"], "2025-11-25");
}

// No initialize is sent here; the _meta of each request selects the generation. Methods such as
// initialize, ping and logging/setLevel are answered with "Method not found" in this generation,
// although ping works after a legacy handshake.
TEST(Session, StatelessGeneration) {
  FakeRegistry reg;
  reg.AddText("echo", "hello");
  // An exception from a tool comes back as a normal result with isError true and the text "Error:
  // it broke". JSON-RPC errors are kept for requests that are wrong in themselves, such as an
  // unsupported version (-32022) or missing capabilities (-32602).
  reg.Add(Tool{"fail", "", core::Json{{"type", "object"}}, std::nullopt},
          [](auto&&...) -> ElicitResult { throw core::Error("it broke"); });
  Served s(reg);
  const core::Json meta = modernMeta();
  // want is the complete reply line without its newline. Each case has an id of its own, so AskRaw
  // cannot pick up the line of an earlier case.
  struct Case {
    std::string name;
    core::Json request;
    std::string want;
  } cases[] = {
      {"discover without clientInfo", request(1, "server/discover", {{"_meta", meta}}),
       R"({"jsonrpc":"2.0","id":1,"result":{"resultType":"complete","supportedVersions":["2026-07-28"],"capabilities":{"tools":{}},"serverInfo":{"name":"velmora-mcp","version":"1.2.3"},"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"velmora-mcp","version":"1.2.3"}}}})"},
      {"tool list with cache hints", request(2, "tools/list", {{"_meta", meta}}),
       R"({"jsonrpc":"2.0","id":2,"result":{"resultType":"complete","tools":[{"name":"echo","description":"says echo","inputSchema":{"type":"object"}},{"name":"fail","description":"","inputSchema":{"type":"object"}}],"ttlMs":300000,"cacheScope":"private"}})"},
      {"call", request(3, "tools/call", {{"name", "echo"}, {"_meta", meta}}),
       R"({"jsonrpc":"2.0","id":3,"result":{"resultType":"complete","content":[{"type":"text","text":"hello"}],"isError":false}})"},
      {"failed call", request(4, "tools/call", {{"name", "fail"}, {"_meta", meta}}),
       R"({"jsonrpc":"2.0","id":4,"result":{"resultType":"complete","content":[{"type":"text","text":"Error: it broke"}],"isError":true}})"},
      {"unsupported version",
       request(5, "tools/list", {{"_meta", {{"io.modelcontextprotocol/protocolVersion", "2099-01-01"}}}}),
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32022,"message":"Unsupported protocol version","data":{"requested":"2099-01-01","supported":["2026-07-28"]}}})"},
      {"capabilities missing",
       request(6, "tools/list", {{"_meta", {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"}}}}),
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"Invalid params: _meta must carry the client capabilities as an object"}})"},
      {"capabilities not an object",
       request(7, "tools/list",
               {{"_meta",
                 {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                  {"io.modelcontextprotocol/clientCapabilities", "x"}}}}),
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"Invalid params: _meta must carry the client capabilities as an object"}})"},
      {"initialize", request(8, "initialize", {{"protocolVersion", "2026-07-28"}, {"_meta", meta}}),
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"Method not found"}})"},
      {"ping", request(9, "ping", {{"_meta", meta}}),
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"Method not found"}})"},
      {"logging", request(10, "logging/setLevel", {{"level", "info"}, {"_meta", meta}}),
       R"({"jsonrpc":"2.0","id":10,"error":{"code":-32601,"message":"Method not found"}})"},
      {"unknown method", request(11, "prompts/list", {{"_meta", meta}}),
       R"({"jsonrpc":"2.0","id":11,"error":{"code":-32601,"message":"Method not found"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(s.AskRaw(c.request), c.want);
  }
}

TEST(Session, ArgumentsMustBeAnObject) {
  FakeRegistry reg;
  reg.AddText("echo", "hello");
  Served s(reg);
  int id = 1;
  // One value of each wrong JSON type: array, string, number and boolean. Null is not among them
  // because it is accepted further down.
  for (core::Json bad : {core::Json::array({1}), core::Json("s"), core::Json(3), core::Json(true)}) {
    SCOPED_TRACE(bad.dump());
    core::Json reply = s.Ask(request(id, "tools/call", call("echo", bad)));
    EXPECT_EQ(reply["error"],
              core::Parse(R"({"code":-32602,"message":"Invalid params: arguments must be an object"})"));
    id++;
  }
  // The refusals happen before the registry is reached, so no call was recorded.
  EXPECT_TRUE(reg.Calls().empty());
  // Null and missing arguments both reach the tool as an empty object, so a tool never has to tell
  // the two apart. The ids go on from 5 after the four refused requests.
  EXPECT_EQ(textOf(s.Ask(request(id++, "tools/call", call("echo", nullptr)))), "hello");
  EXPECT_EQ(textOf(s.Ask(request(id++, "tools/call", {{"name", "echo"}}))), "hello");
  EXPECT_EQ(textOf(s.Ask(request(id++, "tools/call", call("echo", {{"n", 5}})))), "hello");
  std::vector<FakeRegistry::Call> calls = reg.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args, core::Json::object());
  EXPECT_EQ(calls[1].args, core::Json::object());
  EXPECT_EQ(calls[2].args, (core::Json{{"n", 5.0}}));
}

TEST(Session, HiddenToolGetsTheRegistryRefusalAndUnknownToolAnError) {
  FakeRegistry reg;
  addAnnotatedTools(reg);
  Served s(reg);
  // The registry knows this tool, so its refusal arrives as a tool result with isError true.
  core::Json hidden = s.Ask(request(1, "tools/call", call("hidden")));
  EXPECT_EQ(
      hidden["result"],
      core::Parse(
          R"({"content":[{"type":"text","text":"Error: tool hidden is disabled by the deny list"}],"isError":true})"));
  // No such tool exists at all, which makes the request itself wrong: a JSON-RPC error and no
  // result.
  core::Json unknown = s.Ask(request(2, "tools/call", call("nope")));
  EXPECT_EQ(unknown["error"], core::Parse(R"({"code":-32602,"message":"unknown tool \"nope\""})"));
}

// "block" answers "done" once the gate opens.
void addBlockingTool(FakeRegistry& reg, Latch& gate) {
  // The latch is captured by reference, so it has to be declared before the Served that runs the
  // tool.
  reg.Add(Tool{"block", "", core::Json{{"type", "object"}}, std::nullopt},
          [&gate](const core::Context& ctx, auto&&...) {
            gate.Wait(ctx);
            return ElicitResult{"done", {}};
          });
}

// Two slots and three blocked calls are enough to show the queueing; the third call must not reach
// the registry until a slot is free.
TEST(Session, NinthCallWaitsForAFreeSlot) {
  FakeRegistry reg;
  Latch gate;
  addBlockingTool(reg, gate);
  Served s(reg, SessionLimits{.callSlots = 2});
  for (int id = 1; id <= 3; id++) s.in.FeedJson(request(id, "tools/call", call("block")));
  reg.WaitForCalls(2);
  // Only two run; the third waits for a slot.
  s.in.FeedJson(request(9, "ping"));
  // The ping was sent after the three calls, so once it is answered the third call has been read
  // as well. A call count of 2 then means that it is waiting, not that it has yet to arrive.
  s.out.WaitForReply(9);
  EXPECT_EQ(reg.Calls().size(), 2u);
  gate.Open();
  // Waiting by id keeps the test independent of the order in which the calls finish.
  for (int id = 1; id <= 3; id++) EXPECT_EQ(textOf(s.out.WaitForReply(id)), "done");
  EXPECT_EQ(reg.Calls().size(), 3u);
}

// An in-memory tool runs on the reader's thread when a slot is free; any
// other tool on a worker; and an in-memory tool waits for a slot like the
// others, then runs on the worker that got it.
TEST(Session, InMemoryToolsRunOnTheReadersThreadWhenASlotIsFree) {
  FakeRegistry reg;
  Latch gate;
  addBlockingTool(reg, gate);
  std::mutex mu;
  std::map<std::string, std::thread::id> ranOn;  // guarded by mu
  for (const std::string name : {"mem", "net"}) {
    // name is captured by value because the loop variable is gone by the time the tool runs; the
    // rest is shared by reference.
    reg.Add(Tool{name, "", core::Json{{"type", "object"}}, std::nullopt}, [&, name](auto&&...) {
      // mem and net run on different threads, and the test's thread reads the map too.
      std::lock_guard<std::mutex> lock(mu);
      ranOn[name] = std::this_thread::get_id();
      return ElicitResult{name, {}};
    });
  }
  // Marks the tool by name and must be done before the session gets calls for it; net stays
  // unmarked and so goes to a worker.
  reg.inMemory.insert("mem");
  Served s(reg, SessionLimits{.callSlots = 1});
  EXPECT_EQ(textOf(s.Ask(request(1, "tools/call", call("mem")))), "mem");
  EXPECT_EQ(textOf(s.Ask(request(2, "tools/call", call("net")))), "net");
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(ranOn["mem"], s.ReaderThread());
    EXPECT_NE(ranOn["net"], s.ReaderThread());
  }
  // With the one slot held, mem waits behind it: the ping after it is answered first.
  s.in.FeedJson(request(3, "tools/call", call("block")));
  // The third recorded call, after mem and net, is block; from here on the one slot is taken.
  reg.WaitForCalls(3);
  s.in.FeedJson(request(4, "tools/call", call("mem")));
  s.Ask(request(5, "ping"));
  // Still three although the second mem call was read before the ping: it has not started. Had the
  // reader waited for the slot itself, the ping could not have been answered.
  EXPECT_EQ(reg.Calls().size(), 3u);
  gate.Open();
  EXPECT_EQ(textOf(s.out.WaitForReply(4)), "mem");
  EXPECT_EQ(textOf(s.out.WaitForReply(3)), "done");
  std::lock_guard<std::mutex> lock(mu);
  // The second run of mem replaced its first entry in the map, so this looks at the run that had
  // to wait.
  EXPECT_NE(ranOn["mem"], s.ReaderThread());
}

TEST(Session, TimeOuts) {
  FakeRegistry reg;
  Latch gate;
  // hog ignores its context, so it keeps its slot after its own time-out.
  reg.Add(Tool{"hog", "", core::Json{{"type", "object"}}, std::nullopt}, [&gate](auto&&...) {
    // The background context is not the call's own, so the time-out answers the client while the
    // handler stays blocked until the gate opens.
    gate.Wait(core::Context::Background());
    return ElicitResult{"late", {}};
  });
  // edge finishes exactly when its deadline passes.
  reg.Add(Tool{"edge", "", core::Json{{"type", "object"}}, std::nullopt}, [](const core::Context& ctx, auto&&...) {
    // Waits on the call's context, so the handler returns its result just as the 300ms are over.
    // The session must still report the time-out and not this late result.
    ctx.WaitFor(testing::kWaitBound);
    return ElicitResult{"finished at the deadline", {}};
  });
  Served s(reg, SessionLimits{.callTimeout = std::chrono::milliseconds(300), .callSlots = 1});
  s.in.FeedJson(request(1, "tools/call", call("hog")));
  // Makes sure the first hog holds the only slot before the second is sent; otherwise it would be
  // open which of the two runs.
  reg.WaitForCalls(1);
  // This call spends its 300ms waiting for the slot and never starts. The two texts differ for
  // that reason: the first call may still take effect, so the client is told to check the state,
  // while this one was not run and can simply be retried.
  s.in.FeedJson(request(2, "tools/call", call("hog")));
  EXPECT_EQ(textOf(s.out.WaitForReply(1)),
            "Error: tool hog did not finish within 300ms; it may still complete on Velmora, so check the system "
            "state before retrying");
  EXPECT_EQ(textOf(s.out.WaitForReply(2)),
            "Error: tool hog was not run: too many tool calls were in progress for 300ms; retry later");
  EXPECT_EQ(reg.Calls().size(), 1u);
  // Lets hog return and give back its slot, which edge needs in order to run.
  gate.Open();
  EXPECT_EQ(textOf(s.Ask(request(3, "tools/call", call("edge")))),
            "Error: tool edge did not finish within 300ms; it may still complete on Velmora, so check the system "
            "state before retrying");
}

TEST(Session, CancelledCallGetsNoReplyAndItsIdCanBeReused) {
  LogCapture logs;
  FakeRegistry reg;
  Latch never;
  reg.Add(Tool{"stuck", "", core::Json{{"type", "object"}}, std::nullopt},
          [&never](const core::Context& ctx, auto&&...) {
            never.Wait(ctx);
            return ElicitResult{"late", {}};
          });
  Served s(reg, {}, /*debug=*/true);
  s.in.FeedJson(request(5, "tools/call", call("stuck")));
  reg.WaitForCalls(1);
  s.in.FeedJson({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 5}}}});
  // A cancelled call writes nothing, so the log line is the sign that it is finished. Without this
  // wait, id 5 might still be in use when the ping takes it again.
  ASSERT_TRUE(logs.WaitFor("Dropping the reply to cancelled request 5"));
  EXPECT_EQ(s.AskRaw(request(5, "ping")), R"({"jsonrpc":"2.0","id":5,"result":{}})");
  // "late" is the text of the stuck tool's result; it must not appear in any line written so far.
  for (const std::string& w : s.out.Writes()) EXPECT_EQ(w.find("late"), std::string::npos) << w;
}

// In the handshake generation the server sends its own elicitation/create request and holds back
// the reply to the tool call until the client answers. The tool runs twice: first without an
// answer, giving the prompt, then with the answer and the state from the prompt.
TEST(Session, LegacyElicitationRoundTrip) {
  struct Case {
    std::string version;
    std::string action;
    core::Json content;
    // Whether the prompt carries "mode": "form". It does for 2025-11-25 and must not for
    // 2025-06-18.
    bool wantMode;
    std::string want;
  } cases[] = {
      {"2025-11-25", "accept", {{"approved", true}}, true, "executed"},
      {"2025-11-25", "decline", nullptr, true, "declined"},
      {"2025-06-18", "accept", {{"approved", false}}, false, "declined"},
  };
  // A tool answered on the reader's thread asks the same way: the wait for the answer goes to a worker.
  for (bool inMemory : {false, true})
    for (const Case& c : cases) {
      SCOPED_TRACE(c.version + " " + c.action + (inMemory ? " in memory" : ""));
      FakeRegistry reg;
      reg.Add(Tool{"zap", "", core::Json{{"type", "object"}}, std::nullopt},
              [](const core::Context&, const core::Json&, const Elicitation& e) {
                if (!e.hasResponse) return ElicitResult{"", ElicitPrompt{"Zap it?", "state-1", {}, {}}};
                // Accepting is not enough: approved must be true too, so the case that accepts
                // with approved=false ends as "declined".
                bool ok = e.requestState == "state-1" && e.action == "accept" && e.approved && !e.responseErr;
                return ElicitResult{ok ? "executed" : "declined", {}};
              });
      if (inMemory) reg.inMemory.insert("zap");
      Served s(reg);
      s.Ask(request(1, "initialize",
                    {{"protocolVersion", c.version}, {"capabilities", {{"elicitation", core::Json::object()}}}}));
      // Fed without waiting for the reply, which comes only after the prompt below has been
      // answered; Ask would block here.
      s.in.FeedJson(request(2, "tools/call", call("zap", {{"name", "x"}})));
      core::Json ask = s.out.WaitForRequest("elicitation/create");
      ASSERT_TRUE(ask.is_object());
      core::Json wantParams{
          {"message", "Zap it?"},
          {"requestedSchema",
           {{"properties",
             {{"approved",
               {{"description",
                 "Set true to execute this destructive operation. Nothing is executed unless you accept "
                 "with approved=true."},
                {"type", "boolean"}}}}},
            {"required", {"approved"}},
            {"type", "object"}}}};
      if (c.wantMode) wantParams["mode"] = "form";
      EXPECT_EQ(ask["params"], core::Parse(wantParams.dump()));
      core::Json answer{{"action", c.action}};
      if (!c.content.is_null()) answer["content"] = c.content;
      // The answer is a JSON-RPC response carrying the id that the server chose for its request,
      // not the id 2 of the tool call.
      s.in.FeedJson({{"jsonrpc", "2.0"}, {"id", ask["id"]}, {"result", answer}});
      EXPECT_EQ(textOf(s.out.WaitForReply(2)), c.want);
      std::vector<FakeRegistry::Call> calls = reg.Calls();
      ASSERT_EQ(calls.size(), 2u);
      EXPECT_TRUE(calls[0].elicitation.supportsForm);
      // The second run gets the arguments of the original call again, though the client sent them
      // once.
      EXPECT_EQ(calls[1].args, (core::Json{{"name", "x"}}));
    }
}

TEST(Session, UnansweredPromptEndsTheCallAsAnExpiredPrompt) {
  // The 5 minutes are plain text here; how long the session waits is set by validFor and
  // callTimeout in the cases.
  const std::string expired =
      "zap was NOT executed: the confirmation prompt expired; prompts are valid for 5 minutes; nothing was executed";
  // The wait ends with the call's time or with the prompt's validity,
  // whichever comes first.
  struct Case {
    // In each case one limit is 300ms and the other an hour, so the short one must be what ends
    // the wait. Were the wrong limit used, no reply would come in time.
    core::Duration callTimeout;
    core::Duration validFor;
  } cases[] = {
      {std::chrono::milliseconds(300), std::chrono::hours(1)},
      {std::chrono::hours(1), std::chrono::milliseconds(300)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.callTimeout.count());
    FakeRegistry reg;
    reg.Add(Tool{"zap", "", core::Json{{"type", "object"}}, std::nullopt},
            [&](const core::Context&, const core::Json&, const Elicitation& e) {
              // The prompt brings its own validity and its own text for running out, and the
              // session answers with that text.
              if (!e.hasResponse) return ElicitResult{"", ElicitPrompt{"Zap it?", "state-1", c.validFor, expired}};
              return ElicitResult{"executed", {}};
            });
    Served s(reg, SessionLimits{.callTimeout = c.callTimeout});
    s.Ask(request(1, "initialize",
                  {{"protocolVersion", "2025-11-25"}, {"capabilities", {{"elicitation", core::Json::object()}}}}));
    s.in.FeedJson(request(2, "tools/call", call("zap")));
    core::Json ask = s.out.WaitForRequest("elicitation/create");
    ASSERT_TRUE(ask.is_object());
    core::Json reply = s.out.WaitForReply(2);
    ASSERT_TRUE(reply.is_object()) << "no reply";
    // The prompt's text is used even when the call's time ran out first, and not the general "did
    // not finish" message: the tool did return, and it was the answer that was missing.
    EXPECT_EQ(textOf(reply), "Error: " + expired);
    EXPECT_EQ(reply["result"]["isError"], true);
    EXPECT_EQ(reg.Calls().size(), 1u);
    // The session also tells the client to drop the prompt, naming the id of its own elicitation
    // request.
    core::Json cancelled = s.out.WaitForRequest("notifications/cancelled");
    EXPECT_EQ(cancelled["params"]["requestId"], ask["id"]);
    // A late answer is dropped.
    s.in.FeedJson(
        {{"jsonrpc", "2.0"}, {"id", ask["id"]}, {"result", {{"action", "accept"}, {"content", {{"approved", true}}}}}});
    // Once this ping is answered, the late acceptance before it has been read, so an unchanged
    // count proves that it did not run the tool again.
    s.Ask(request(3, "ping"));
    EXPECT_EQ(reg.Calls().size(), 1u);
  }
}

// The threads of this process, where the system tells; -1 elsewhere.
int threadCount() {
#ifdef __linux__
  int n = 0;
  // Linux lists one entry here for each thread of the process, so counting the entries counts the
  // threads.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
#else
  // Callers must treat a value that is not positive as unknown and skip their check.
  return -1;
#endif
}

// Fills one slot and the whole waiting line, then sends one call more. This covers three rules: a
// waiting call costs no thread, the call past the bound is refused at once, and the accepted ones
// still finish.
TEST(Session, WaitingCallsHoldNoThreadAndPastTheBoundAreRefused) {
  FakeRegistry reg;
  Latch gate;
  addBlockingTool(reg, gate);
  constexpr int kWaiting = 100;
  Served s(reg, SessionLimits{.callSlots = 1, .maxWaitingCalls = kWaiting});
  s.in.FeedJson(request(1, "tools/call", call("block")));
  reg.WaitForCalls(1);
  // By the time this is answered the first call is running and the session has started up, so the
  // thread count taken next is a fair base.
  s.Ask(request(1000, "ping"));
  const int before = threadCount();
  // Ids 2 to 101 are exactly 100 calls, which fills the waiting line without passing the bound.
  for (int id = 2; id <= kWaiting + 1; id++) s.in.FeedJson(request(id, "tools/call", call("block")));
  // The ping is answered after every call before it was taken in.
  s.Ask(request(1001, "ping"));
  if (before > 0) {
    // Leaves room for two extra threads; one thread for each waiting call would add about 100.
    EXPECT_LE(threadCount(), before + 2);
  }
  // One more than the bound is refused at once, while the others still wait.
  core::Json refused = s.Ask(request(kWaiting + 2, "tools/call", call("block")));
  // A JSON-RPC error rather than a tool result, sent while the gate is still closed, so it does
  // not wait for any of the calls ahead.
  EXPECT_EQ(refused["error"], (core::Json{{"code", -32000},
                                          {"message",
                                           "Server busy: 100 tool calls are already waiting for a free "
                                           "slot; nothing was executed, retry later"}}));
  EXPECT_EQ(reg.Calls().size(), 1u);
  gate.Open();
  for (int id = 1; id <= kWaiting + 1; id++) EXPECT_EQ(textOf(s.out.WaitForReply(id)), "done") << id;
  EXPECT_EQ(reg.Calls().size(), static_cast<size_t>(kWaiting + 1));
  // After the join the session's loop has ended, so the lines can be counted.
  s.Stop();
  // Every request was answered exactly once.
  std::map<std::string, int> replies;
  for (const std::string& w : s.out.Writes()) replies[core::Parse(w)["id"].dump()]++;
  // 101 finished calls, one refused call and two pings make 104 different ids, which is kWaiting +
  // 4.
  EXPECT_EQ(replies.size(), static_cast<size_t>(kWaiting + 4));
  for (const auto& [id, n] : replies) EXPECT_EQ(n, 1) << id;
}

// Here the question is the reply itself: a result of type input_required with a state. The client
// then repeats the whole call under a new id, adding that state and its answer, so the session
// need not keep the first call open.
TEST(Session, StatelessInputRequiredRoundTrip) {
  FakeRegistry reg;
  reg.Add(Tool{"zap", "", core::Json{{"type", "object"}}, std::nullopt},
          [](const core::Context&, const core::Json&, const Elicitation& e) {
            if (!e.hasResponse) return ElicitResult{"", ElicitPrompt{"Zap it?", "state-1", {}, {}}};
            return ElicitResult{e.approved && e.requestState == "state-1" ? "executed" : "declined", {}};
          });
  Served s(reg);
  const core::Json meta = modernMeta({{"elicitation", {{"form", core::Json::object()}}}});
  core::Json first = s.Ask(request(1, "tools/call", {{"name", "zap"}, {"_meta", meta}}));
  EXPECT_EQ(first["result"]["resultType"], "input_required");
  EXPECT_EQ(first["result"]["requestState"], "state-1");
  EXPECT_EQ(first["result"]["inputRequests"]["confirm"]["method"], "elicitation/create");
  EXPECT_EQ(first["result"]["inputRequests"]["confirm"]["params"]["mode"], "form");
  EXPECT_EQ(first["result"]["inputRequests"]["confirm"]["params"]["message"], "Zap it?");
  // The first reply must not look like a finished call, so it carries no content.
  EXPECT_FALSE(first["result"].contains("content"));
  // The answer sits under "confirm", the same key that the question had in inputRequests.
  core::Json again =
      s.Ask(request(2, "tools/call",
                    {{"name", "zap"},
                     {"_meta", meta},
                     {"requestState", "state-1"},
                     {"inputResponses", {{"confirm", {{"action", "accept"}, {"content", {{"approved", true}}}}}}}}));
  EXPECT_EQ(again["result"]["resultType"], "complete");
  EXPECT_EQ(textOf(again), "executed");
  EXPECT_TRUE(reg.Calls()[0].elicitation.supportsForm);
  // No server request is ever sent in this generation.
  for (const std::string& w : s.out.Writes()) EXPECT_FALSE(core::Parse(w).contains("method")) << w;
}

// Run ends in three ways: the end of input is normal and leaves no error, while a failed read and
// a failed write each end it with a message that names the side that failed.
TEST(Session, EndOfInputEndsRunNormallyAndFailuresAreReported) {
  {
    FakeRegistry reg;
    Served s(reg);
    s.in.FeedJson(request(1, "ping"));
    // Waits for the reply first, so the session is known to be working before its input ends.
    s.out.WaitForReply(1);
    s.Stop();
    EXPECT_EQ(s.runError, "");
  }
  {
    FakeRegistry reg;
    Served s(reg);
    s.in.FailWith("read /dev/stdin: input/output error");
    s.Stop();
    EXPECT_EQ(s.runError, "stdin error: read /dev/stdin: input/output error");
  }
  {
    FakeRegistry reg;
    Served s(reg);
    // Set before the ping is fed, so that its reply meets the failing output. No reply can be read
    // back, which is why the test feeds the ping and does not use Ask.
    s.out.FailWith("write /dev/stdout: broken pipe");
    s.in.FeedJson(request(1, "ping"));
    s.Stop();
    EXPECT_EQ(s.runError, "failed to write to stdout: write /dev/stdout: broken pipe");
  }
}

// Form prompts count as supported when the elicitation capability is an empty object or names
// "form"; "url" alone is not enough. An empty inputResponses is no answer. Anything else there is
// an answer, but a valid one needs "confirm" as its sole key, and an acceptance needs content of
// exactly approved=true.
TEST(ElicitationFromRequest, ReadsCapabilityStateAndAnswer) {
  // Shared by the cases that expect an error; a null err in a case means that none is expected.
  const core::Error* unexpected = &errUnexpectedElicitationResponse;
  struct Case {
    std::string name;
    core::Json caps;
    core::Json params;
    bool supportsForm;
    bool hasResponse;
    // Left empty when the entries themselves are wrong, as with two entries or a wrong key; a bad
    // acceptance still reports "accept", but with approved false.
    std::string action;
    bool approved;
    const core::Error* err;
  } cases[] = {
      {"no capabilities", nullptr, core::Json::object(), false, false, "", false, nullptr},
      {"empty elicitation capability",
       {{"elicitation", core::Json::object()}},
       core::Json::object(),
       true,
       false,
       "",
       false,
       nullptr},
      {"form",
       {{"elicitation", {{"form", core::Json::object()}}}},
       core::Json::object(),
       true,
       false,
       "",
       false,
       nullptr},
      {"url only",
       {{"elicitation", {{"url", core::Json::object()}}}},
       core::Json::object(),
       false,
       false,
       "",
       false,
       nullptr},
      {"form and url",
       {{"elicitation", {{"form", core::Json::object()}, {"url", core::Json::object()}}}},
       core::Json::object(),
       true,
       false,
       "",
       false,
       nullptr},
      {"empty responses", nullptr, {{"inputResponses", core::Json::object()}}, false, false, "", false, nullptr},
      {"accept true",
       nullptr,
       {{"inputResponses", {{"confirm", {{"action", "accept"}, {"content", {{"approved", true}}}}}}}},
       false,
       true,
       "accept",
       true,
       nullptr},
      {"accept yes",
       nullptr,
       {{"inputResponses", {{"confirm", {{"action", "accept"}, {"content", {{"approved", "yes"}}}}}}}},
       false,
       true,
       "accept",
       false,
       unexpected},
      {"accept with more",
       nullptr,
       {{"inputResponses", {{"confirm", {{"action", "accept"}, {"content", {{"approved", true}, {"x", 1}}}}}}}},
       false,
       true,
       "accept",
       false,
       unexpected},
      {"accept without content",
       nullptr,
       {{"inputResponses", {{"confirm", {{"action", "accept"}}}}}},
       false,
       true,
       "accept",
       false,
       unexpected},
      {"decline",
       nullptr,
       {{"inputResponses", {{"confirm", {{"action", "decline"}}}}}},
       false,
       true,
       "decline",
       false,
       nullptr},
      {"two entries",
       nullptr,
       {{"inputResponses", {{"confirm", {{"action", "decline"}}}, {"other", {{"action", "decline"}}}}}},
       false,
       true,
       "",
       false,
       unexpected},
      {"wrong key",
       nullptr,
       {{"inputResponses", {{"other", {{"action", "accept"}}}}}},
       false,
       true,
       "",
       false,
       unexpected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Elicitation e = elicitationFromRequest(Peer{Generation::kLegacy, "2025-11-25", c.caps}, c.params);
    EXPECT_EQ(e.supportsForm, c.supportsForm);
    EXPECT_EQ(e.hasResponse, c.hasResponse);
    EXPECT_EQ(e.action, c.action);
    EXPECT_EQ(e.approved, c.approved);
    EXPECT_EQ(e.responseErr.has_value(), c.err != nullptr);
    // Guards the dereferences below. A missing error has already been reported by the check above.
    if (e.responseErr) {
      EXPECT_TRUE(core::Is(*e.responseErr, *c.err));
      EXPECT_EQ(e.responseErr->message(), "unexpected elicitation response");
    }
  }
  // The state is read even when no answer comes with it.
  Elicitation withState = elicitationFromRequest(Peer{}, {{"requestState", "abc"}});
  EXPECT_EQ(withState.requestState, "abc");
}

TEST(CapToolOutput, CutsAtTheLimitAndACharacterBoundary) {
  const std::string note(kTruncationNote);
  // The sizes below rest on this length: 102400 - 114 = 102286 bytes of text remain in front of
  // the note.
  EXPECT_EQ(note.size(), 114u);
  // In the last case the two-byte character takes bytes 102285 and 102286, counted from 0, so a
  // cut at 102286 would split it. The cut moves back one byte, and the result is 102285 + 114 =
  // 102399 bytes, one under the limit.
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  } cases[] = {
      {"exactly the limit", std::string(102400, 'a'), std::string(102400, 'a')},
      {"one byte over", std::string(102401, 'a'), std::string(102286, 'a') + note},
      {"cut inside a character", std::string(102285, 'a') + "\xc3\xa9" + std::string(200, 'b'),
       std::string(102285, 'a') + note},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = capToolOutput(c.text);
    EXPECT_EQ(got.size(), c.want.size());
    // Compares with == so that a failure does not print two texts of 100 KB.
    EXPECT_TRUE(got == c.want);
    EXPECT_LE(got.size(), kMaxToolOutputBytes);
  }
}

TEST(KeptTokenResult, KeepsALiveTokenOrRefusesToLoseIt) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  liveTokenTest live = [&](std::string_view t) { return t == token; };
  std::string preview = R"({"confirmation_token":")" + token + R"(","password":"hunter2"})";

  // Short enough to stay whole: the live token survives while the password beside it is removed.
  // The true passed in is kept as isError.
  ToolResult kept = keptTokenResult(preview, live, true);
  EXPECT_TRUE(kept.isError);
  EXPECT_NE(kept.text->find(token), std::string::npos) << *kept.text;
  EXPECT_EQ(kept.text->find("hunter2"), std::string::npos) << *kept.text;

  // The 200000 filler bytes stand before the token, so cutting at 102400 bytes would drop it.
  std::string huge = R"({"aaa":")" + std::string(200000, 'x') + R"(","confirmation_token":")" + token + "\"}";
  // Passed in as no error, but it becomes one: a live token that the client would never see is
  // reported with a fixed text in place of a cut reply.
  ToolResult lost = keptTokenResult(huge, live, false);
  EXPECT_TRUE(lost.isError);
  EXPECT_EQ(*lost.text, kTokenLostText);
  EXPECT_EQ(kTokenLostText.size(), 178u);

  // A dead token is nothing to keep: the cut reply is returned as it is.
  ToolResult dead = keptTokenResult(
      huge, [](std::string_view) { return false; }, false);
  // The same text with no live token keeps the isError it was given and merely ends in the
  // truncation note.
  EXPECT_FALSE(dead.isError);
  EXPECT_TRUE(dead.text->ends_with(std::string(kTruncationNote)));
}

// A reply that is still a value is redacted and written once, and the
// client sees exactly what the text path gives for the same reply written
// out: unchanged, redacted, with a kept or a lost token, cut while written.
TEST(ReplyResult, AValueGivesTheBytesOfItsText) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  const liveTokenTest live = [&](std::string_view t) { return t == token; };
  const core::Json secret = {{"name", "b<&>"}, {"password", "hunter2"}, {"a", 1.5}};
  // zeta is added before alpha, so insertion order and sorted order differ and a mix-up of the two
  // would show.
  core::Json ordered = core::Json::object();
  ordered["zeta"] = "last first";
  ordered["alpha"] = core::Json::array({1, 2});
  // "aaa" sorts before "confirmation_token", which puts the token behind the filler and past the
  // cut.
  const core::Json big = {{"aaa", std::string(200000, 'x')}, {"confirmation_token", token}};
  // 5000 rows of more than 40 bytes come to over 200000 bytes, so the limit is passed in the
  // middle of the list.
  const core::Json bigRows = core::Json(std::vector<core::Json>(5000, core::Json{{"row", std::string(40, 'y')}}));
  const struct {
    const char* name;
    Reply reply;
  } cases[] = {
      {"plain sorted", Reply::Sorted({{"b", "<x>"}, {"a", core::Json::array()}})},
      {"plain ordered", Reply::Ordered(ordered)},
      {"a secret inside", Reply::Sorted(secret)},
      {"a secret in an ordered record", Reply::Ordered({{"z", secret}, {"a", 1}})},
      {"a kept token", Reply::Sorted({{"confirmation_token", token}, {"password", "hunter2"}})},
      {"a token cut away", Reply::Sorted(big)},
      {"a long list cut while written", Reply::Sorted(bigRows)},
      {"empty object", Reply::Sorted(core::Json::object())},
      {"a scalar", Reply::Sorted("pass=hunter2")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool isError : {false, true}) {
      const ToolResult got = replyResult(c.reply, live, isError);
      // The text path serves as the reference: the reply is written out in full first and then
      // treated as keptTokenResult treats any text.
      const ToolResult want = keptTokenResult(c.reply.Text(), live, isError);
      EXPECT_EQ(got.isError, want.isError);
      // Both texts are optional and are dereferenced below, so the case stops here if either is
      // missing.
      ASSERT_TRUE(got.text && want.text);
      EXPECT_EQ(got.text->size(), want.text->size());
      EXPECT_TRUE(*got.text == *want.text) << got.text->substr(0, 300);
    }
  }
}

TEST(Session, ReplyErrorKeepsItsLiveTokenAndErrorsAreRedacted) {
  FakeRegistry reg;
  const std::string token = "0123456789abcdef0123456789abcdef";
  // The registry is what tells the session that this token is live.
  reg.live.insert(token);
  reg.Add(Tool{"zap", "", core::Json{{"type", "object"}}, std::nullopt}, [&](auto&&...) -> ElicitResult {
    // This error brings a reply of its own, and the client gets that reply instead of the message.
    throw ReplyError("confirmation required", R"({"confirmation_token":")" + token + R"("})");
  });
  reg.Add(Tool{"leak", "", core::Json{{"type", "object"}}, std::nullopt},
          [](auto&&...) -> ElicitResult { throw core::Error("login failed password=hunter2"); });
  Served s(reg);
  core::Json zap = s.Ask(request(1, "tools/call", call("zap")));
  EXPECT_TRUE(zap["result"]["isError"].get<bool>());
  // Parsing the whole text also shows that no "Error: " was put in front of the reply, unlike the
  // plain error below.
  EXPECT_EQ(core::Parse(textOf(zap)), (core::Json{{"confirmation_token", token}}));
  core::Json leak = s.Ask(request(2, "tools/call", call("leak")));
  // Error texts are redacted too: the value after "password=" is replaced and the rest of the
  // message stays readable.
  EXPECT_EQ(textOf(leak), "Error: login failed password=[REDACTED]");
}

}  // namespace
}  // namespace mcp
