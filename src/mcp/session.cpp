#include "mcp/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "internal/core/log.h"
#include "internal/core/text.h"
#include "mcp/protocol.h"
#include "mcp/results.h"
#include "mcp/slots.h"
#include "mcp/workers.h"
#include "redact/redact.h"

namespace mcp {

namespace {

// Nesting deeper than this is refused as malformed JSON.
constexpr size_t kMaxJsonDepth = 512;

const core::Json* member(const core::Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

WireError methodNotFound() { return WireError(kMethodNotFound, "Method not found"); }

// A library fault outside the tool edge still gets an answer, so the client does not wait forever.
WireError internalError(const std::exception& e) {
  return WireError(kInternalError, std::string("Internal error: ") + e.what());
}

// What one run of a tool gives.
struct Outcome {
  Reply result;
  std::optional<ElicitPrompt> prompt;
  core::ErrorPtr err;  // keeps the error's type (ReplyError)
};

}  // namespace

class Session::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(ToolRegistry& registry, std::string version, bool debug, ByteSource& in, ByteSink& out, SessionLimits limits)
      : registry_(registry),
        // Optional abilities of the registry: without them calls run without prompts and tokens are not checked.
        elicit_(dynamic_cast<ToolCallerElicit*>(&registry)),
        tokens_(dynamic_cast<ConfirmationTokens*>(&registry)),
        server_{"velmora-mcp", std::move(version)},
        debug_(debug),
        out_(out),
        closer_(dynamic_cast<Closer*>(&in)),
        maxLineBytes_(limits.maxLineBytes),
        callTimeout_(limits.callTimeout),
        maxWaitingCalls_(limits.maxWaitingCalls),
        reader_(in, limits.maxLineBytes),
        slots_(limits.callSlots, limits.maxWaitingCalls),
        // A worker that answered a call is idle again only after its reply
        // went out, when the next call may have started already: twice the
        // slots idle keep that from starting threads.
        pool_(2 * limits.callSlots) {}

  void run(const core::Context& ctx);

 private:
  // One tools/call, from its request to its reply, over all its rounds.
  struct Call {
    RequestId id;
    Peer peer;
    core::Json params;  // the request's, with the answers of earlier rounds
    std::string name;
    core::Json args;  // plain numbers
    Elicitation elicitation;
    core::Context ctx;  // ends with the session or the client's cancellation
    int round = 1;
  };
  // One run of the tool for a call: the first of the worker and the round's
  // end (its time-out, a cancellation) to come answers it.
  struct Round {
    std::shared_ptr<Call> call;
    core::Context ctx;  // the call's, under the time-out
    std::atomic<bool> answered{false};
    core::Context::Registration watch;         // the round's end, until the tool returns
    std::weak_ptr<CallSlots::Waiter> waiting;  // its place in the slots' queue, while it waits
  };
  // A request received and not yet answered. A request id may be in use
  // twice at once (a client fault), hence the count.
  struct Track {
    int open = 0;
    bool cancelled = false;
    bool inFlight = false;  // a tools/call of this id is in progress, under ctx
    core::Context ctx;
  };
  // A server request awaiting the client's answer.
  struct Pending {
    std::mutex mu;  // guards done, response
    std::condition_variable cv;
    bool done = false;
    Message response;
  };

  // The reader's thread.
  void handleLine(std::string_view line);
  void track(const Message& m);
  void handleRequest(Message msg);
  core::Json builtin(const Peer& peer, const Message& msg);
  void handleResponse(const Message& msg);
  void startCall(Peer peer, Message msg);
  void prepare(Call& call, ToolInfo& info);
  void runInline(const std::shared_ptr<Call>& call);

  // Rounds, on any thread.
  void startRound(const std::shared_ptr<Call>& call);
  void roundEnded(const std::shared_ptr<Round>& r);
  void startWork(const std::shared_ptr<Round>& r);
  void runRound(const std::shared_ptr<Round>& r);
  void answerInterrupted(const std::shared_ptr<Round>& r, bool started);
  Outcome runTool(const core::Context& ctx, const Call& call);
  ToolResult shape(Outcome& o, const core::Context& ctx, core::TimePoint started);  // takes o's reply
  // The reply to a round's result, or the legacy input rounds it asks for;
  // the latter wait for the client, so from the reader they go to a worker.
  void answer(const std::shared_ptr<Call>& call, ToolResult result, bool onReader);
  void askClient(const std::shared_ptr<Call>& call, const ToolResult& result);
  core::Json sendRequest(const core::Context& ctx, const std::string& method, const core::Json& params);
  ToolResult interrupted(const core::Context& ctx, const std::string& name, bool started);
  ToolResult promptResult(const ElicitPrompt& prompt, const core::Context& ctx, core::TimePoint started);
  ToolResult callResult(Reply reply, const core::Error* err);
  WireError busy() const;

  // The writer, on any thread.
  void finishCall(const Call& call, const Message& out);
  void reply(const Message& message);
  void writeMessage(const Message& message);
  void writeError(const RequestId& id, int code, std::string_view message);
  void writeLine(std::string line);
  void writeFailed(std::exception_ptr err);
  bool answered(const RequestId& id);

  ToolRegistry& registry_;
  ToolCallerElicit* const elicit_;    // the registry's, or null
  ConfirmationTokens* const tokens_;  // the registry's, or null
  const Implementation server_;
  const bool debug_;
  ByteSink& out_;
  Closer* const closer_;  // the input, when it can be closed
  const int64_t maxLineBytes_;
  const core::Duration callTimeout_;
  const int maxWaitingCalls_;

  // The reader's thread only: the line reader, the listing, the legacy
  // session and the session's context.
  LineReader reader_;
  core::Json toolList_ = core::Json::array();
  bool initialized_ = false;
  std::string legacyVersion_;
  core::Json legacyCapabilities_;
  core::Context session_;

  std::atomic<bool> stopped_{false};  // reading ends: a write failed or the caller's context ended

  std::mutex writeMu_;  // one output line at a time

  std::mutex callsMu_;  // guards calls_, running_, writeError_
  std::condition_variable callsCv_;
  std::map<RequestId, Track> calls_;
  int running_ = 0;                // calls not yet answered
  std::exception_ptr writeError_;  // the first failed write

  std::mutex pendingMu_;                                   // guards pending_, nextId_
  std::map<RequestId, std::shared_ptr<Pending>> pending_;  // server requests awaiting an answer
  int64_t nextId_ = 0;

  CallSlots slots_;
  // Runs the tools and the answers of ended calls; a tool that outlives its
  // call keeps its own thread.
  WorkerPool pool_;
};

Session::Session(ToolRegistry& registry, std::string version, bool debug, ByteSource& in, ByteSink& out,
                 SessionLimits limits)
    : impl_(std::make_shared<Impl>(registry, std::move(version), debug, in, out, limits)) {}

Session::~Session() = default;

void Session::Run(const core::Context& ctx) { impl_->run(ctx); }

void Session::Impl::run(const core::Context& ctx) {
  if (debug_) core::Log("Starting stdio handler...");
  std::set<std::string, std::less<>> listed;
  for (const Tool& tool : registry_.ListTools()) {
    // A name listed twice is offered once; the first definition wins.
    if (listed.insert(tool.name).second) toolList_.push_back(sdkTool(tool));
  }
  // One context for the session: ending it on the way out stops every call still in flight.
  session_ = ctx.WithCancel();
  // The caller's end stops reading; a closable input is closed, so that a read in progress returns.
  core::Context::Registration stopOnEnd = ctx.OnDone([this] {
    stopped_ = true;
    if (closer_ != nullptr) closer_->Close();
  });
  std::exception_ptr readError;
  while (!stopped_.load()) {
    std::optional<std::string_view> line;
    try {
      line = reader_.ReadLine();
    } catch (const core::Error& e) {
      // Any other read fault ends the session; an overlong line costs only that request.
      if (!core::Is(e, ErrLineTooLong)) {
        readError = std::make_exception_ptr(core::Wrap("stdin error", e));
        break;
      }
      // The line's content is never logged: it was not read whole and may hold a secret.
      core::Logf("Rejected a request longer than {} bytes", maxLineBytes_);
      // The line's id was never read, so the error goes out with a null id.
      writeError(RequestId(), kInvalidRequest, fmt::format("Request too large: the limit is {} bytes", maxLineBytes_));
      continue;
    } catch (...) {
      readError = std::make_exception_ptr(core::Wrap("stdin error", core::CurrentError()));
      break;
    }
    // The end of input ends the session; calls already running still finish below.
    if (!line) break;
    handleLine(*line);
  }
  stopOnEnd.Reset();

  // Every call still running is answered now (its end answers in its place), and only then does Run return.
  session_.Cancel();
  std::exception_ptr writeError;
  {
    std::unique_lock<std::mutex> lock(callsMu_);
    callsCv_.wait(lock, [&] { return running_ == 0; });
    writeError = writeError_;
  }
  if (closer_ != nullptr) closer_->Close();
  // A read fault outranks a write fault: the write usually failed because the peer went away.
  if (readError) std::rethrow_exception(readError);
  if (writeError) std::rethrow_exception(writeError);
  if (std::optional<core::Error> err = ctx.Err()) throw *err;
}

// ---- the reader's thread ----

void Session::Impl::handleLine(std::string_view line) {
  // Lines are logged redacted: requests carry passwords and keys in their arguments.
  if (debug_) core::Logf("[STDIN] {}", redact::JSON(line));
  core::Json doc;
  try {
    // The depth limit keeps a deeply nested line from exhausting the stack of the parser.
    doc = core::Parse(line, {.keepNumberText = true, .maxDepth = kMaxJsonDepth});
  } catch (const core::Error& e) {
    if (debug_) core::Logf("Parse error: {}", redact::Text(e.message()));
    // A line that is not JSON has no id to answer; null tells the client it was unreadable.
    writeError(RequestId(), kParseError, "Parse error: " + e.message());
    return;
  }
  Message msg;
  try {
    msg = TakeMessage(doc);
  } catch (const core::Error& e) {
    if (debug_) core::Logf("Invalid request: {}", redact::Text(e.message()));
    RequestId id;
    // Echo the id when it can be read, so that the client can match the refusal to its request.
    if (const core::Json* given = member(doc, "id")) id = RequestId::FromJson(*given).value_or(RequestId());
    writeError(id, kInvalidRequest, "Invalid Request: " + e.message());
    return;
  }
  // A request sent without an id would get no answer; running it unseen (a destructive tool) is worse than dropping it.
  if (msg.kind == Message::Kind::kNotification && !msg.method.starts_with("notifications/")) {
    if (debug_) core::Logf("Ignoring {} sent without an id (a notification)", redact::Text(msg.method));
    return;
  }
  switch (msg.kind) {
    case Message::Kind::kRequest:
      if (debug_) core::Logf("Handling method: {} (id: {})", redact::Text(msg.method), redact::Text(msg.id.Printed()));
      track(msg);
      handleRequest(std::move(msg));
      return;
    case Message::Kind::kNotification:
      if (debug_) core::Logf("Handling method: {} (id: {})", redact::Text(msg.method), redact::Text(msg.id.Printed()));
      // Other notifications need no answer and change nothing here.
      track(msg);
      return;
    // Responses answer prompts this server sent; they never reach a tool directly.
    case Message::Kind::kResponse:
      handleResponse(msg);
      return;
  }
}

void Session::Impl::track(const Message& m) {
  if (m.kind == Message::Kind::kRequest) {
    std::lock_guard<std::mutex> lock(callsMu_);
    // Tracked as soon as it is read, so that a cancellation arriving before the call starts still finds it.
    calls_[m.id].open++;
    return;
  }
  if (m.method != "notifications/cancelled") return;
  const core::Json* requestId = member(m.params, "requestId");
  if (requestId == nullptr) return;
  std::optional<RequestId> id = RequestId::FromJson(*requestId);
  if (!id) return;
  std::optional<core::Context> call;
  {
    std::lock_guard<std::mutex> lock(callsMu_);
    auto it = calls_.find(*id);
    // An unknown or finished id is ignored: the cancellation may cross the reply.
    if (it == calls_.end()) return;
    it->second.cancelled = true;
    if (it->second.inFlight) call = it->second.ctx;
  }
  // Cancelled outside the lock: the context's callbacks answer the call, which takes it again.
  if (call) call->Cancel();
}

void Session::Impl::handleRequest(Message msg) {
  Peer peer;
  try {
    // The request's own capabilities mark a modern client; without them it belongs to the legacy session.
    // A bad version or malformed _meta is answered at once, before the method is looked at.
    if (std::optional<core::Json> caps = ModernClientCapabilities(msg.params)) {
      peer = Peer{Generation::kModern, std::string(kModernVersion), std::move(*caps)};
    } else {
      peer = Peer{Generation::kLegacy, legacyVersion_, legacyCapabilities_};
    }
  } catch (const core::Error& e) {
    reply(Message::Failure(msg.id, e));
    return;
  }
  if (msg.method == "tools/call") {
    startCall(std::move(peer), std::move(msg));
    return;
  }
  Message out;
  try {
    out = Message::Result(msg.id, builtin(peer, msg));
  } catch (const core::Error& e) {
    out = Message::Failure(msg.id, e);
  } catch (const std::exception& e) {
    out = Message::Failure(msg.id, internalError(e));
  }
  reply(out);
}

core::Json Session::Impl::builtin(const Peer& peer, const Message& msg) {
  const std::string& method = msg.method;
  if (method == "server/discover") return DiscoverResult(server_);
  if (method == "tools/list") return ToolsListResult(peer.generation, toolList_);
  // A modern client speaks only the methods above; the rest belong to the legacy handshake.
  if (peer.generation == Generation::kModern) throw methodNotFound();
  if (method == "ping") return core::Json::object();
  if (method == "initialize") {
    if (!msg.params.is_object()) throw WireError(kInvalidParams, "Invalid params: initialize needs an object");
    // A second initialize would change the version mid-session under calls already made.
    if (initialized_) throw WireError(kInvalidRequest, "Invalid Request: the session is already initialized");
    const core::Json* requested = member(msg.params, "protocolVersion");
    legacyVersion_ = NegotiateLegacyVersion(requested != nullptr ? *requested : core::Json());
    const core::Json* caps = member(msg.params, "capabilities");
    // Capabilities that are not an object count as none, so no prompt is sent to that client.
    legacyCapabilities_ = caps != nullptr && caps->is_object() ? *caps : core::Json();
    initialized_ = true;
    return InitializeResult(legacyVersion_, server_);
  }
  throw methodNotFound();
}

void Session::Impl::handleResponse(const Message& msg) {
  std::shared_ptr<Pending> pending;
  {
    std::lock_guard<std::mutex> lock(pendingMu_);
    auto it = pending_.find(msg.id);
    if (it == pending_.end()) return;  // not ours, or given up on
    pending = it->second;
    // Taken out at once, so a second response under the same id finds nothing.
    pending_.erase(it);
  }
  std::lock_guard<std::mutex> lock(pending->mu);
  pending->response = msg;
  pending->done = true;
  pending->cv.notify_all();
}

void Session::Impl::startCall(Peer peer, Message msg) {
  auto call = std::make_shared<Call>();
  call->id = std::move(msg.id);
  call->peer = std::move(peer);
  call->params = std::move(msg.params);
  call->ctx = session_.WithCancel();
  bool duplicate = false;
  {
    std::lock_guard<std::mutex> lock(callsMu_);
    Track& t = calls_[call->id];
    // Two live calls under one id could not be told apart in replies or cancellations.
    duplicate = t.inFlight;
    if (!duplicate) {
      t.inFlight = true;
      t.ctx = call->ctx;
      running_++;
    }
  }
  if (duplicate) {
    reply(Message::Failure(
        call->id, WireError(kInvalidRequest,
                            fmt::format("Invalid Request: request id {} is already in use", call->id.Printed()))));
    return;
  }
  ToolInfo info;
  try {
    prepare(*call, info);
  } catch (const core::Error& e) {
    finishCall(*call, Message::Failure(call->id, e));
    return;
  } catch (const std::exception& e) {
    finishCall(*call, Message::Failure(call->id, internalError(e)));
    return;
  }
  // A tool that never leaves memory is answered here when a slot is free; it would take longer to hand over than to
  // run.
  if (info.inMemory && slots_.TryTake()) {
    runInline(call);
    return;
  }
  startRound(call);
}

// The checks of a tools/call before its tool runs, in the order the client
// sees their errors; throws WireError -32602.
void Session::Impl::prepare(Call& call, ToolInfo& info) {
  if (!call.params.is_object()) throw WireError(kInvalidParams, "Invalid params: tools/call needs an object");
  const core::Json* name = member(call.params, "name");
  if (name == nullptr || !name->is_string()) {
    throw WireError(kInvalidParams, "Invalid params: the tool name must be a string");
  }
  call.name = name->get<std::string>();
  // One lookup answers both: a listed tool and one the listing hides are called alike, an unknown one is refused.
  info = registry_.FindTool(call.name);
  if (!info.exists) throw WireError(kInvalidParams, "unknown tool " + core::Quote(call.name));
  // Arguments must be an object of plain values; anything else is the client's error, not the tool's.
  call.args = core::Json::object();
  if (const core::Json* given = member(call.params, "arguments"); given != nullptr && !given->is_null()) {
    std::optional<core::Json> plain = given->is_object() ? PlainNumbers(*given) : std::nullopt;
    if (!plain) throw WireError(kInvalidParams, "Invalid params: arguments must be an object");
    call.args = std::move(*plain);
  }
  call.elicitation = elicitationFromRequest(call.peer, call.params);
}

void Session::Impl::runInline(const std::shared_ptr<Call>& call) {
  const core::TimePoint started = core::Clock::now();
  Outcome o = runTool(call->ctx, *call);
  std::optional<Message> failed;
  ToolResult r;
  try {
    r = shape(o, call->ctx, started);
  } catch (const core::Error& e) {
    failed = Message::Failure(call->id, e);
  } catch (const std::exception& e) {
    failed = Message::Failure(call->id, internalError(e));
  }
  // A prompt gives its slot back before the answer; a final reply keeps it until written, like a worker's.
  if (o.prompt) slots_.Release();
  if (failed) {
    finishCall(*call, *failed);
  } else {
    answer(call, std::move(r), /*onReader=*/true);
  }
  if (!o.prompt) slots_.Release();
}

// ---- rounds ----

void Session::Impl::startRound(const std::shared_ptr<Call>& call) {
  auto r = std::make_shared<Round>();
  r->call = call;
  // The time-out covers the wait for a slot as well as the tool itself.
  r->ctx = call->ctx.WithTimeout(callTimeout_);
  auto waiting = std::make_shared<CallSlots::Waiter>();
  r->waiting = waiting;
  std::shared_ptr<Impl> self = shared_from_this();
  waiting->start = [self, r] { self->startWork(r); };
  // Runs on the thread that ends the round (the timer's, the canceller's) when that comes first.
  r->watch = r->ctx.OnDone([self, r] { self->roundEnded(r); });
  switch (slots_.Take(waiting)) {
    // With a free slot the work goes to a worker now; a queued call starts when a slot is released to it.
    case CallSlots::Taken::kNow:
      waiting->start();
      return;
    case CallSlots::Taken::kQueued:
      return;
    case CallSlots::Taken::kFull:
      break;
  }
  // Refused at once: nothing runs, and the round's end has nothing to answer.
  r->watch.Reset();
  r->ctx.Cancel();
  if (!r->answered.exchange(true)) finishCall(*call, Message::Failure(call->id, busy()));
}

void Session::Impl::roundEnded(const std::shared_ptr<Round>& r) {
  if (r->answered.exchange(true)) return;
  // A call still in the queue leaves it and never runs.
  bool started = true;
  if (std::shared_ptr<CallSlots::Waiter> w = r->waiting.lock()) started = !slots_.Withdraw(w);
  // The answer is written by a worker: this may be the timer thread, and a write may block.
  std::shared_ptr<Impl> self = shared_from_this();
  auto job = [self, r, started] { self->answerInterrupted(r, started); };
  try {
    pool_.Go(job);
  } catch (const std::exception&) {
    job();
  }
}

void Session::Impl::startWork(const std::shared_ptr<Round>& r) {
  try {
    std::shared_ptr<Impl> self = shared_from_this();
    pool_.Go([self, r] { self->runRound(r); });
  } catch (const std::exception& e) {
    slots_.Release();
    r->watch.Reset();
    r->ctx.Cancel();
    // The round's end may have answered meanwhile; then it stays answered.
    if (r->answered.exchange(true)) return;
    const Call& call = *r->call;
    ToolResult notRun = toolResult("", core::Error(fmt::format("tool {} was not run: {}", call.name, e.what())));
    finishCall(call, Message::Result(call.id, CallResult(call.peer.generation, notRun)));
  }
}

void Session::Impl::runRound(const std::shared_ptr<Round>& r) {
  // Answered while it waited for its thread: it does not run.
  if (r->answered.load()) {
    slots_.Release();
    return;
  }
  // The prompt's validity counts from the start of the tool, not from the wait for a slot.
  const core::TimePoint started = core::Clock::now();
  Outcome o = runTool(r->ctx, *r->call);
  // The tool returned: its end no longer needs watching, and the watch must not fire mid-answer.
  r->watch.Reset();
  // Past its end the round has been answered already; only the slot and the context are left.
  if (r->answered.exchange(true)) {
    slots_.Release();
    r->ctx.Cancel();
    return;
  }
  std::optional<Message> failed;
  ToolResult result;
  try {
    result = shape(o, r->ctx, started);
  } catch (const core::Error& e) {
    failed = Message::Failure(r->call->id, e);
  } catch (const std::exception& e) {
    failed = Message::Failure(r->call->id, internalError(e));
  }
  // The context ends before the answer goes out, so nothing the tool left behind still runs on it.
  r->ctx.Cancel();
  // A final reply keeps the slot until it is written, so that a client that
  // does not read its replies holds at most one thread per slot; a legacy
  // prompt's rounds need a slot of their own.
  if (o.prompt) slots_.Release();
  if (failed) {
    finishCall(*r->call, *failed);
  } else {
    answer(r->call, std::move(result), /*onReader=*/false);
  }
  if (!o.prompt) slots_.Release();
}

void Session::Impl::answerInterrupted(const std::shared_ptr<Round>& r, bool started) {
  const Call& call = *r->call;
  Message out;
  try {
    out = Message::Result(call.id, CallResult(call.peer.generation, interrupted(r->ctx, call.name, started)));
  } catch (const core::Error& e) {
    out = Message::Failure(call.id, e);
  }
  finishCall(call, out);
}

// Runs the tool on the calling thread; every error is caught and kept.
Outcome Session::Impl::runTool(const core::Context& ctx, const Call& call) {
  Outcome o;
  try {
    if (elicit_ != nullptr) {
      ElicitResult r = elicit_->CallToolElicit(ctx, call.name, call.args, call.elicitation);
      o.result = std::move(r.reply);
      o.prompt = std::move(r.prompt);
    } else {
      o.result = registry_.CallTool(ctx, call.name, call.args);
    }
  } catch (const core::Error& e) {
    o.err = e.Clone();
  } catch (...) {
    // A fault from a tool is kept as an error too, so it is answered instead of ending the worker.
    o.err = core::CurrentError().Clone();
  }
  return o;
}

ToolResult Session::Impl::shape(Outcome& o, const core::Context& ctx, core::TimePoint started) {
  // A prompt answers the call for now; its confirmation comes as a later call or round.
  if (o.prompt) return promptResult(*o.prompt, ctx, started);
  return callResult(std::move(o.result), o.err.get());
}

void Session::Impl::answer(const std::shared_ptr<Call>& call, ToolResult result, bool onReader) {
  // Modern clients answer input requests by calling again themselves; only legacy ones are asked from here.
  if (call->peer.generation == Generation::kModern || !result.NeedsInput()) {
    finishCall(*call, Message::Result(call->id, CallResult(call->peer.generation, result)));
    return;
  }
  if (!onReader) {
    askClient(call, result);
    return;
  }
  // The reader must go on reading: the client's answer comes through it.
  std::shared_ptr<Impl> self = shared_from_this();
  try {
    pool_.Go([self, call, result = std::move(result)] { self->askClient(call, result); });
  } catch (const std::exception& e) {
    finishCall(*call, Message::Failure(call->id, internalError(e)));
  }
}

// Sends a legacy client the input requests of result and waits for the
// answers, then starts the next round with them; any failure is the call's
// reply.
void Session::Impl::askClient(const std::shared_ptr<Call>& call, const ToolResult& result) {
  Message out;
  try {
    // Asking a client that cannot answer would only hang the call until its limit.
    if (member(call->peer.clientCapabilities, "elicitation") == nullptr) {
      throw WireError(kInternalError,
                      "Internal error: the tool needs input, but the client did not declare elicitation");
    }
    // A tool that keeps asking would otherwise hold the call and its slot forever.
    if (call->round >= kMaxInputRounds) {
      throw WireError(kInternalError, "Internal error: the tool asked for input too often");
    }
    // The answers are waited for no longer than the input stays valid: a
    // client that never answers must not hold the call open.
    core::Context answerCtx =
        result.inputDeadline ? call->ctx.WithDeadline(*result.inputDeadline) : call->ctx.WithCancel();
    struct cancelOnExit {
      core::Context c;
      ~cancelOnExit() { c.Cancel(); }
    } guard{answerCtx};
    core::Json responses = core::Json::object();
    for (auto it = result.inputRequests.begin(); it != result.inputRequests.end(); ++it) {
      const core::Json* method = member(it.value(), "method");
      const core::Json* params = member(it.value(), "params");
      if (method == nullptr || !method->is_string()) {
        throw WireError(kInternalError, "Internal error: malformed input request");
      }
      try {
        responses[it.key()] = sendRequest(
            answerCtx, method->get<std::string>(),
            LegacyInputRequestParams(call->peer.protocolVersion, params != nullptr ? *params : core::Json::object()));
      } catch (const core::Error&) {
        // Only the input's own expiry becomes the expired answer; the call's end and transport faults go up as they
        // are.
        if (call->ctx.Done() || !answerCtx.Done()) throw;
        ToolResult expired;
        expired.text = result.inputExpiredText;
        expired.isError = true;
        finishCall(*call, Message::Result(call->id, CallResult(call->peer.generation, expired)));
        return;
      }
    }
    // The next round calls the tool again with the answers, as a modern client would.
    call->params = WithInputResponses(call->params, responses, result.requestState);
    call->elicitation = elicitationFromRequest(call->peer, call->params);
  } catch (const core::Error& e) {
    finishCall(*call, Message::Failure(call->id, e));
    return;
  } catch (const std::exception& e) {
    finishCall(*call, Message::Failure(call->id, internalError(e)));
    return;
  }
  call->round++;
  startRound(call);
}

core::Json Session::Impl::sendRequest(const core::Context& ctx, const std::string& method, const core::Json& params) {
  auto pending = std::make_shared<Pending>();
  RequestId id;
  {
    std::lock_guard<std::mutex> lock(pendingMu_);
    // Ids of this server's own requests only need to be unique among the open ones; a counter is enough.
    id = RequestId::Number(std::to_string(++nextId_));
    pending_[id] = pending;
  }
  auto forget = [&] {
    std::lock_guard<std::mutex> lock(pendingMu_);
    pending_.erase(id);
  };
  // Wakes the wait below when the context ends before the client answers.
  core::Context::Registration wake = ctx.OnDone([pending] {
    std::lock_guard<std::mutex> lock(pending->mu);
    pending->cv.notify_all();
  });
  try {
    writeMessage(Message::Request(id, method, params));
    // A failed write means the output is broken: record it and stop reading.
  } catch (const core::Error&) {
    forget();
    writeFailed(std::current_exception());
    throw;
  }
  std::unique_lock<std::mutex> lock(pending->mu);
  pending->cv.wait(lock, [&] { return pending->done || ctx.Done(); });
  // No answer in time: the id is forgotten first, so a late answer is dropped as not ours.
  if (!pending->done) {
    lock.unlock();
    forget();
    // Tell the client to drop a prompt nobody waits for any more; a failure here changes nothing.
    try {
      writeMessage(Message::Notification("notifications/cancelled",
                                         core::Json{{"requestId", id.ToJson()}, {"reason", "the call ended"}}));
    } catch (const core::Error&) {
    }
    throw *ctx.Err();
  }
  // A client's refusal of the prompt ends the call as an internal error, naming the method.
  if (pending->response.error) {
    throw WireError(kInternalError,
                    fmt::format("Internal error: {} failed: {}", method, pending->response.error->message()));
  }
  return pending->response.result;
}

ToolResult Session::Impl::interrupted(const core::Context& ctx, const std::string& name, bool started) {
  std::optional<core::Error> why = ctx.Err();
  // Only a timeout is answered as a tool result; a cancellation goes up as the error it is.
  if (!why || !core::Is(*why, core::ErrDeadlineExceeded)) throw why.value_or(core::ErrCanceled);
  // The limit is named in the answer, so the caller knows how long was waited.
  std::string limit = core::FormatDuration(callTimeout_);
  if (started) {
    return toolResult("", core::Error(fmt::format("tool {} did not finish within {}; it may still complete on "
                                                  "Velmora, so check the system state before retrying",
                                                  name, limit)));
  }
  return toolResult(
      "", core::Error(fmt::format("tool {} was not run: too many tool calls were in progress for {}; retry later", name,
                                  limit)));
}

ToolResult Session::Impl::promptResult(const ElicitPrompt& prompt, const core::Context& ctx, core::TimePoint started) {
  ToolResult r = elicitCallResult(prompt);
  // The answer may come until the round's own limit, and no later than the
  // prompt stays valid.
  core::TimePoint by = ctx.Deadline().value_or(started + callTimeout_);
  if (prompt.validFor > core::Duration::zero()) by = std::min(by, started + prompt.validFor);
  r.inputDeadline = by;
  // The text sent when the prompt runs out, shaped (and redacted) like any other tool error.
  r.inputExpiredText =
      toolResult("", core::Error(prompt.expired.empty() ? "the confirmation prompt expired" : prompt.expired))
          .text.value_or("");
  return r;
}

ToolResult Session::Impl::callResult(Reply reply, const core::Error* err) {
  liveTokenTest live;
  if (tokens_ != nullptr) {
    // Only tokens the registry issued and still holds count; any other string in that field is ordinary text.
    live = [tokens = tokens_](std::string_view t) { return tokens->IsConfirmationToken(t); };
  }
  if (err) {
    // A reply error carries a full reply (a refusal with its token); it goes out as that reply, marked as an error.
    if (const auto* r = core::As<ReplyError>(*err)) return replyResult(r->ReplyValue(), live, true);
    return toolResult("", *err);
  }
  return replyResult(std::move(reply), live, false);
}

WireError Session::Impl::busy() const {
  return WireError(kServerBusy, fmt::format("Server busy: {} tool calls are already waiting for a free slot; nothing "
                                            "was executed, retry later",
                                            maxWaitingCalls_));
}

// ---- the writer ----

void Session::Impl::finishCall(const Call& call, const Message& out) {
  {
    // The id is freed before the reply goes out, so a client that reuses it right after the answer is not refused.
    std::lock_guard<std::mutex> lock(callsMu_);
    auto it = calls_.find(call.id);
    if (it != calls_.end()) {
      it->second.inFlight = false;
      it->second.ctx = core::Context();
    }
  }
  reply(out);
  call.ctx.Cancel();
  std::lock_guard<std::mutex> lock(callsMu_);
  running_--;
  callsCv_.notify_all();
}

void Session::Impl::reply(const Message& message) {
  try {
    writeMessage(message);
  } catch (const core::Error&) {
    writeFailed(std::current_exception());
  }
}

void Session::Impl::writeMessage(const Message& message) {
  const Message* out = &message;
  Message redacted;
  if (message.kind == Message::Kind::kResponse) {
    // A client that cancelled a request expects no reply to it.
    if (!message.id.IsNone() && answered(message.id)) {
      if (debug_) core::Logf("Dropping the reply to cancelled request {}", redact::Text(message.id.Printed()));
      return;
    }
    if (message.error) {  // only an error reply changes; a result is not copied
      redacted = RedactResponseError(message);
      out = &redacted;
    }
  }
  std::string bytes;
  try {
    // Compact encoding: one message must stay one line.
    bytes = core::Encode(EncodeMessage(*out));
  } catch (const core::Error& e) {
    throw core::Wrap("failed to marshal response", e);
  }
  writeLine(std::move(bytes));
}

void Session::Impl::writeError(const RequestId& id, int code, std::string_view message) {
  core::Json out{// The message may quote the offending input, which can hold a secret.
                 {"error", {{"code", code}, {"message", redact::Text(message)}}},
                 {"id", id.ToJson()},
                 {"jsonrpc", "2.0"}};
  try {
    core::EncodeOptions sorted;
    // Sorted keys keep these replies byte-stable for clients that compare them.
    sorted.sortKeys = true;
    std::string bytes;
    try {
      bytes = core::Encode(out, sorted);
    } catch (const core::Error& e) {
      throw core::Wrap("failed to marshal response", e);
    }
    writeLine(std::move(bytes));
  } catch (const core::Error&) {
    writeFailed(std::current_exception());
  }
}

void Session::Impl::writeLine(std::string line) {
  // One line at a time, so that replies from concurrent calls never interleave.
  std::lock_guard<std::mutex> lock(writeMu_);
  if (debug_) core::Logf("[STDOUT] {}", redact::JSON(line));
  line.push_back('\n');
  try {
    out_.Write(line);
  } catch (const core::Error& e) {
    // Its own type lets the session tell a broken stdout from a failed call.
    throw StdoutWriteError(e);
  } catch (...) {
    throw StdoutWriteError(core::CurrentError());
  }
}

void Session::Impl::writeFailed(std::exception_ptr err) {
  {
    std::lock_guard<std::mutex> lock(callsMu_);
    // The first write fault is the cause; later ones follow from the broken output.
    if (!writeError_) writeError_ = err;
  }
  // Reading stops: nothing read from now on could be answered. A closable input is closed, waking the reader.
  stopped_ = true;
  if (closer_ != nullptr) closer_->Close();
}

// Whether the reply to id must be dropped; the reply closes one request of
// that id either way.
bool Session::Impl::answered(const RequestId& id) {
  std::lock_guard<std::mutex> lock(callsMu_);
  auto it = calls_.find(id);
  // A reply to an id never tracked (a refused line) is always written.
  if (it == calls_.end()) return false;
  bool cancelled = it->second.cancelled;
  // The entry goes with its last open request, so the map does not grow with every id ever used.
  if (--it->second.open <= 0 && !it->second.inFlight) calls_.erase(it);
  return cancelled;
}

}  // namespace mcp
