#include "server.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <set>
#include <thread>

#include "internal/core/log.h"
#include "internal/core/text.h"
#include "redact/redact.h"
#include "tasks/jobsummary.h"

namespace mcpserver {

const core::Error errUnexpectedElicitationResponse = core::Error::Sentinel("unexpected elicitation response");

namespace {

// Null for a missing key and for a non-object alike, so callers need no type check first.
const core::Json* member(const core::Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The form a client shows for a confirmation: one required boolean, so an empty accept is refused.
core::Json approvalSchema() {
  return core::Json{{"type", "object"},
                    {"properties",
                     {{"approved",
                       {{"type", "boolean"},
                        {"description",
                         "Set true to execute this destructive operation. Nothing is executed unless you accept with "
                         "approved=true."}}}}},
                    {"required", core::Json::array({"approved"})}};
}

// What a tool thread hands back.
struct outcome {
  std::string result;
  std::optional<mcp::ElicitPrompt> prompt;
  core::ErrorPtr err;  // keeps the error's type (ReplyError)
};

// Runs the tool on the calling thread; every error is caught and kept.
outcome runCall(mcp::ToolRegistry& registry, mcp::ToolCallerElicit* elicit, const core::Context& callCtx,
                const std::string& name, const core::Json& args, const mcp::Elicitation& elicitation) {
  outcome o;
  try {
    if (elicit != nullptr) {
      mcp::ElicitResult r = elicit->CallToolElicit(callCtx, name, args, elicitation);
      o.result = std::move(r.text);
      o.prompt = std::move(r.prompt);
    } else {
      o.result = registry.CallTool(callCtx, name, args);
    }
  } catch (const core::Error& e) {
    o.err = e.Clone();
  } catch (...) {
    // A fault from a tool is kept as an error too, so it is answered instead of ending the tool thread.
    o.err = core::CurrentError().Clone();
  }
  return o;
}

// The one-place hand-over from a tool thread: it never blocks the thread,
// also after runTool stopped waiting.
struct outcomeBox {
  std::mutex mu;  // guards value
  std::condition_variable cv;
  std::optional<outcome> value;
};

// A started call: the first of the tool thread and the call's end to come
// answers it.
struct startedTool {
  std::atomic<bool> answered{false};
  ToolDone done;
  std::mutex mu;                      // guards watch
  core::Context::Registration watch;  // the call's end, while the tool runs
};

}  // namespace

// The call slots: a counting semaphore with a bounded queue of waiting
// calls. A queued call is a function to run once it holds a slot, so that a
// waiting call costs memory, not a thread; a released slot goes to the first
// waiter in the queue.
class StdioHandler::slots {
 public:
  // A call waiting for a slot; start runs (without the lock, on the thread
  // that released the slot) once it holds one.
  struct waiter {
    std::function<void()> start;
    bool queued = false;                               // guarded by the slots' mu_
    std::list<std::shared_ptr<waiter>>::iterator pos;  // guarded by the slots' mu_
  };
  enum class Taken { kNow, kQueued, kFull };
  enum class Acquired { kSlot, kEnded, kFull };

  slots(int n, int maxWaiting) : free_(n), maxWaiting_(maxWaiting) {}

  // kNow: the caller holds a slot (start is not run). kQueued: w->start
  // runs once a slot is released to it. kFull: maxWaiting calls wait
  // already; nothing is queued.
  Taken Take(const std::shared_ptr<waiter>& w) {
    std::lock_guard<std::mutex> lock(mu_);
    if (free_ > 0) {
      free_--;
      return Taken::kNow;
    }
    if (static_cast<int>(queue_.size()) >= maxWaiting_) return Taken::kFull;
    w->pos = queue_.insert(queue_.end(), w);
    w->queued = true;
    return Taken::kQueued;
  }

  // Takes w out of the queue: true when it was still waiting, so that its
  // start never runs.
  bool Withdraw(const std::shared_ptr<waiter>& w) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!w->queued) return false;
    queue_.erase(w->pos);
    w->queued = false;
    return true;
  }

  // Waits on the calling thread for a slot (for calls that already have a
  // thread of their own), in the same queue.
  Acquired Acquire(const core::Context& ctx) {
    // An ended call never joins the queue, so it cannot take a slot from a live one.
    if (ctx.Done()) return Acquired::kEnded;
    struct grant {
      std::mutex mu;  // guards given
      std::condition_variable cv;
      bool given = false;
    };
    auto g = std::make_shared<grant>();
    auto w = std::make_shared<waiter>();
    w->start = [g] {
      std::lock_guard<std::mutex> lock(g->mu);
      g->given = true;
      g->cv.notify_all();
    };
    switch (Take(w)) {
      case Taken::kNow:
        return Acquired::kSlot;
      case Taken::kFull:
        return Acquired::kFull;
      case Taken::kQueued:
        break;
    }
    core::Context::Registration wake = ctx.OnDone([g] {
      std::lock_guard<std::mutex> lock(g->mu);
      g->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(g->mu);
    g->cv.wait(lock, [&] { return g->given || ctx.Done(); });
    // A slot given just as the context ended is not used: it is passed on below.
    if (g->given && !ctx.Done()) return Acquired::kSlot;
    lock.unlock();
    if (Withdraw(w)) return Acquired::kEnded;
    // The slot was handed over as the context ended: wait for the hand-over
    // (its start runs right after) and pass the slot on.
    lock.lock();
    g->cv.wait(lock, [&] { return g->given; });
    lock.unlock();
    Release();
    return Acquired::kEnded;
  }

  void Release() {
    std::shared_ptr<waiter> next;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // A waiter takes the released slot directly, so free_ never rises while calls wait.
      if (queue_.empty()) {
        free_++;
        return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
      next->queued = false;
    }
    // Outside the lock: start hands work to the pool, which takes locks of its own.
    next->start();
  }

 private:
  std::mutex mu_;  // guards free_, queue_ and each queued waiter's queued and pos
  int free_;
  const int maxWaiting_;
  std::list<std::shared_ptr<waiter>> queue_;
};

StdioHandler::StdioHandler(mcp::ToolRegistry& registry, toolChecker hasTool, std::string version, bool debug,
                           mcp::ByteSource& in, ByteSink& out, StdioLimits limits)
    : registry_(registry),
      // Optional abilities of the registry: without them calls run without prompts and tokens are not checked.
      elicitCaller_(dynamic_cast<mcp::ToolCallerElicit*>(&registry)),
      tokens_(dynamic_cast<mcp::ConfirmationTokens*>(&registry)),
      hasTool_(std::move(hasTool)),
      version_(std::move(version)),
      debug_(debug),
      in_(in),
      out_(out),
      maxLineBytes_(limits.maxLineBytes),
      callTimeout_(limits.callTimeout),
      maxWaitingCalls_(limits.maxWaitingCalls),
      callSlots_(std::make_shared<slots>(limits.callSlots, limits.maxWaitingCalls)),
      toolPool_(2 * limits.callSlots) {}

StdioHandler::~StdioHandler() = default;

void StdioHandler::Run(const core::Context& ctx) {
  if (debug_) core::Log("Starting stdio handler...");
  std::unique_ptr<McpServer> server = newServer();
  // One connection per run: standard input carries a single session.
  LineTransport transport(in_, out_, maxLineBytes_, debug_);
  std::unique_ptr<Connection> conn = transport.Connect(ctx);
  server->Run(ctx, *conn);
}

std::unique_ptr<McpServer> StdioHandler::newServer() {
  auto server = std::make_unique<McpServer>(Implementation{"velmora-mcp", version_});
  // The listed names, so that the fallback below can tell listed tools from the others.
  std::set<std::string, std::less<>> listed;
  for (const mcp::Tool& tool : registry_.ListTools()) {
    // A name listed twice is offered once; the first definition wins.
    if (!listed.insert(tool.name).second) continue;
    server->AddTool(
        sdkTool(tool),
        [this](const core::Context& ctx, const Session& session, const core::Json& params) {
          return callTool(ctx, session, params);
        },
        [this](const core::Context& ctx, const Session& session, const core::Json& params, ToolDone done) {
          return startTool(ctx, session, params, std::move(done));
        });
  }
  // Tools the registry knows but does not list stay callable by name; the server alone would answer them as unknown.
  if (hasTool_) {
    server->AddReceivingMiddleware([this, listed = std::move(listed)](const core::Context& ctx, const Session& session,
                                                                      const Request& req,
                                                                      const MethodHandler& next) -> Outcome {
      // Only calls need the fallback; every other method goes on unchanged.
      if (req.method == "tools/call") {
        const core::Json* name = member(req.params, "name");
        if (name != nullptr && name->is_string()) {
          const std::string& n = name->get_ref<const std::string&>();
          if (!listed.contains(n) && hasTool_(n)) return callTool(ctx, session, req.params);
        }
      }
      return next(ctx, session, req);
    });
  }
  return server;
}

ToolResult StdioHandler::callTool(const core::Context& ctx, const Session& session, const core::Json& params) {
  // Arguments must be an object of plain values; anything else is the client's error, not the tool's.
  core::Json args = core::Json::object();
  if (const core::Json* given = member(params, "arguments"); given != nullptr && !given->is_null()) {
    std::optional<core::Json> plain = given->is_object() ? PlainNumbers(*given) : std::nullopt;
    if (!plain) throw WireError(kInvalidParams, "Invalid params: arguments must be an object");
    args = std::move(*plain);
  }
  mcp::Elicitation elicitation = elicitationFromRequest(session, params);
  const core::Json* name = member(params, "name");
  return runTool(ctx, name != nullptr && name->is_string() ? name->get<std::string>() : std::string(), std::move(args),
                 std::move(elicitation));
}

ToolResult StdioHandler::runTool(const core::Context& ctx, std::string name, core::Json args,
                                 mcp::Elicitation elicitation) {
  // The timeout covers the wait for a slot as well as the tool itself.
  core::Context callCtx = ctx.WithTimeout(callTimeout_);
  // Ending the call's context on every way out stops a tool that still runs after its answer went out.
  struct cancelOnExit {
    core::Context c;
    ~cancelOnExit() { c.Cancel(); }
  } guard{callCtx};

  switch (callSlots_->Acquire(callCtx)) {
    case slots::Acquired::kEnded:
      return interrupted(callCtx, name, false);
    case slots::Acquired::kFull:
      throw busy();
    case slots::Acquired::kSlot:
      break;
  }
  const core::TimePoint started = core::Clock::now();

  auto box = std::make_shared<outcomeBox>();
  // The work holds copies and the box, not this frame: after a timeout it outlives runTool.
  auto work = [&registry = registry_, elicit = elicitCaller_, slots = callSlots_, box, callCtx, name,
               args = std::move(args), elicitation = std::move(elicitation)] {
    struct releaseOnExit {
      std::shared_ptr<StdioHandler::slots> s;
      ~releaseOnExit() { s->Release(); }
    } release{slots};
    outcome o = runCall(registry, elicit, callCtx, name, args, elicitation);
    std::lock_guard<std::mutex> lock(box->mu);
    box->value = std::move(o);
    box->cv.notify_all();
  };
  try {
    toolPool_.Go(std::move(work));
  // No thread could be started: the slot goes back and the call is answered as not run.
  } catch (const std::exception& e) {
    callSlots_->Release();
    return toolResult("", core::Error(fmt::format("tool {} was not run: {}", name, e.what())));
  }

  // Wakes the wait below when the call times out or is cancelled before the tool returns.
  core::Context::Registration wake = callCtx.OnDone([box] {
    std::lock_guard<std::mutex> lock(box->mu);
    box->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(box->mu);
  box->cv.wait(lock, [&] { return box->value.has_value() || callCtx.Done(); });
  // An ended call is answered as interrupted even if its result arrived meanwhile: its limit has passed.
  if (!box->value || callCtx.Done()) {
    lock.unlock();
    return interrupted(callCtx, name, true);
  }
  outcome o = std::move(*box->value);
  lock.unlock();
  // A prompt answers the call for now; its confirmation comes as a later call or round.
  if (o.prompt) return promptResult(*o.prompt, callCtx, started);
  return callResult(o.result, o.err.get());
}

ToolResult StdioHandler::promptResult(const mcp::ElicitPrompt& prompt, const core::Context& callCtx,
                                      core::TimePoint started) {
  ToolResult r = elicitCallResult(prompt);
  // The answer may come until the call's own limit, and no later than the
  // prompt stays valid.
  core::TimePoint by = callCtx.Deadline().value_or(started + callTimeout_);
  if (prompt.validFor > core::Duration::zero()) by = std::min(by, started + prompt.validFor);
  r.inputDeadline = by;
  // The text sent when the prompt runs out, shaped (and redacted) like any other tool error.
  r.inputExpiredText =
      toolResult("", core::Error(prompt.expired.empty() ? "the confirmation prompt expired" : prompt.expired))
          .text.value_or("");
  return r;
}

WireError StdioHandler::busy() const {
  return WireError(kServerBusy, fmt::format("Server busy: {} tool calls are already waiting for a free slot; nothing "
                                            "was executed, retry later",
                                            maxWaitingCalls_));
}

bool StdioHandler::startTool(const core::Context& ctx, const Session& session, const core::Json& params,
                             ToolDone done) {
  // Arguments as callTool reads them; a call it would refuse goes the usual
  // way.
  core::Json args = core::Json::object();
  if (const core::Json* given = member(params, "arguments"); given != nullptr && !given->is_null()) {
    std::optional<core::Json> plain = given->is_object() ? PlainNumbers(*given) : std::nullopt;
    // Refused arguments take the dispatch thread, where callTool answers them with its own error.
    if (!plain) return false;
    args = std::move(*plain);
  }
  // An already ended call is left to callTool, which answers it the usual way.
  if (ctx.Done()) return false;
  mcp::Elicitation elicitation = elicitationFromRequest(session, params);
  const core::Json* nameField = member(params, "name");
  std::string name = nameField != nullptr && nameField->is_string() ? nameField->get<std::string>() : std::string();
  core::Context callCtx = ctx.WithTimeout(callTimeout_);

  auto call = std::make_shared<startedTool>();
  call->done = std::move(done);
  auto waiting = std::make_shared<slots::waiter>();
  {
    // Runs on the thread that ends the call (the timer's or the canceller's),
    // so the answer is left to a pooled thread. A call still in the queue
    // leaves it and never runs.
    std::lock_guard<std::mutex> lock(call->mu);
    call->watch = callCtx.OnDone([this, call, callCtx, name, waiting] {
      if (call->answered.exchange(true)) return;
      const bool started = !callSlots_->Withdraw(waiting);
      // Withdrawn, it never starts: its work (which holds the call) goes now.
      if (!started) waiting->start = nullptr;
      auto answer = [this, call, callCtx, name, started] {
        ToolResult r;
        std::exception_ptr err;
        try {
          r = interrupted(callCtx, name, started);
        } catch (...) {
          err = std::current_exception();
        }
        call->done(std::move(r), err);
      };
      try {
        toolPool_.Go(answer);
      } catch (const std::exception&) {
        answer();
      }
    });
  }
  auto work = [this, &registry = registry_, elicit = elicitCaller_, slots = callSlots_, call, callCtx,
               name = std::move(name), args = std::move(args), elicitation = std::move(elicitation)] {
    // Answered while it waited for its thread: it does not run.
    if (call->answered.load()) {
      slots->Release();
      return;
    }
    // The prompt's validity counts from the start of the tool, not from the wait for a slot.
    const core::TimePoint started = core::Clock::now();
    outcome o = runCall(registry, elicit, callCtx, name, args, elicitation);
    // The tool returned: its end no longer needs watching, and the watch must not fire mid-answer.
    {
      std::lock_guard<std::mutex> lock(call->mu);
      call->watch.Reset();
    }
    // Past its end the call has been answered already, and the handler (this)
    // may be gone; only the context is left to end.
    if (call->answered.exchange(true)) {
      slots->Release();
      callCtx.Cancel();
      return;
    }
    ToolResult r;
    std::exception_ptr err;
    try {
      r = o.prompt ? promptResult(*o.prompt, callCtx, started) : callResult(o.result, o.err.get());
    } catch (...) {
      err = std::current_exception();
    }
    // The context ends before the answer goes out, so nothing the tool left behind still runs on it.
    callCtx.Cancel();
    // A final reply keeps the slot until it is written, so that a client that
    // does not read its replies holds at most one thread per slot; a legacy
    // prompt's rounds need a slot of their own.
    if (o.prompt) {
      slots->Release();
      call->done(std::move(r), err);
      return;
    }
    call->done(std::move(r), err);
    slots->Release();
  };
  waiting->start = [this, call, callCtx, name, work = std::move(work)] {
    try {
      toolPool_.Go(work);
    } catch (const std::exception& e) {
      callSlots_->Release();
      {
        std::lock_guard<std::mutex> lock(call->mu);
        call->watch.Reset();
      }
      callCtx.Cancel();
      // The call's end may have answered meanwhile; then it stays answered.
      if (call->answered.exchange(true)) return;
      call->done(toolResult("", core::Error(fmt::format("tool {} was not run: {}", name, e.what()))), nullptr);
    }
  };
  switch (callSlots_->Take(waiting)) {
    // With a free slot the work goes to the pool now; a queued call starts when a slot is released to it.
    case slots::Taken::kNow:
      waiting->start();
      return true;
    case slots::Taken::kQueued:
      return true;
    case slots::Taken::kFull:
      break;
  }
  // Refused at once: nothing runs, and the call's end has nothing to answer.
  {
    std::lock_guard<std::mutex> lock(call->mu);
    // The watch goes first: ending the context below must not answer the call a second time.
    call->watch.Reset();
  }
  callCtx.Cancel();
  if (!call->answered.exchange(true)) call->done(ToolResult{}, std::make_exception_ptr(busy()));
  return true;
}

ToolResult StdioHandler::interrupted(const core::Context& ctx, const std::string& name, bool started) {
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

ToolResult StdioHandler::callResult(const std::string& text, const core::Error* err) {
  liveTokenTest live;
  if (tokens_ != nullptr) {
    // Only tokens the registry issued and still holds count; any other string in that field is ordinary text.
    live = [tokens = tokens_](std::string_view t) { return tokens->IsConfirmationToken(t); };
  }
  if (err) {
    // A reply error carries a full reply (a refusal with its token); it goes out as that reply, marked as an error.
    if (const auto* reply = core::As<mcp::ReplyError>(*err)) return keptTokenResult(reply->Reply(), live, true);
    return toolResult("", *err);
  }
  return keptTokenResult(text, live, false);
}

core::Json sdkTool(const mcp::Tool& tool) {
  core::Json out{{"name", tool.name}, {"description", tool.description}, {"inputSchema", tool.inputSchema}};
  // Hints that are false by default are left out; the destructive and open-world hints are always stated.
  if (tool.annotations) {
    const mcp::ToolAnnotations& a = *tool.annotations;
    core::Json annotations = core::Json::object();
    if (a.readOnlyHint) annotations["readOnlyHint"] = true;
    annotations["destructiveHint"] = a.destructiveHint;
    if (a.idempotentHint) annotations["idempotentHint"] = true;
    annotations["openWorldHint"] = a.openWorldHint;
    out["annotations"] = std::move(annotations);
  }
  return out;
}

bool clientSupportsFormElicitation(const Session& session) {
  // A client that declares elicitation without naming a mode takes forms; one that names only url does not.
  const core::Json* elicitation = member(session.clientCapabilities, "elicitation");
  if (elicitation == nullptr || !elicitation->is_object()) return false;
  if (elicitation->contains("form")) return true;
  return !elicitation->contains("url");
}

mcp::Elicitation elicitationFromRequest(const Session& session, const core::Json& params) {
  mcp::Elicitation e;
  // The form ability comes from the session; the answer itself from this request.
  e.supportsForm = clientSupportsFormElicitation(session);
  if (const core::Json* state = member(params, "requestState"); state != nullptr && state->is_string()) {
    e.requestState = state->get<std::string>();
  }
  const core::Json* responses = member(params, "inputResponses");
  // No responses, or an empty set, is a first call, not an answer.
  if (responses == nullptr || responses->is_null() || (responses->is_object() && responses->empty())) return e;
  e.hasResponse = true;
  const core::Json* confirm = member(*responses, "confirm");
  // Only the one confirm answer this server asks for is accepted.
  if (responses->size() != 1 || confirm == nullptr || !confirm->is_object()) {
    e.responseErr = errUnexpectedElicitationResponse;
    return e;
  }
  const core::Json* action = member(*confirm, "action");
  if (action == nullptr || !action->is_string()) {
    e.responseErr = errUnexpectedElicitationResponse;
    return e;
  }
  e.action = action->get<std::string>();
  // Decline and cancel carry no content to check.
  if (e.action != "accept") return e;
  const core::Json* content = member(*confirm, "content");
  const core::Json* approved = content != nullptr ? member(*content, "approved") : nullptr;
  // An accept must carry exactly the approved flag, so no other field slips through.
  if (approved == nullptr || content->size() != 1 || !approved->is_boolean()) {
    e.responseErr = errUnexpectedElicitationResponse;
    return e;
  }
  e.approved = approved->get<bool>();
  return e;
}

ToolResult elicitCallResult(const mcp::ElicitPrompt& prompt) {
  ToolResult r;
  r.inputRequests = core::Json{
      {"confirm",
       {{"method", "elicitation/create"},
        {"params", {{"mode", "form"}, {"message", prompt.message}, {"requestedSchema", approvalSchema()}}}}}};
  // The state lets the confirming call find this prompt again without the server keeping the request.
  r.requestState = prompt.state;
  return r;
}

ToolResult toolResult(const std::string& text, const std::optional<core::Error>& err) {
  ToolResult r;
  if (err) {
    // Error texts are redacted: they may quote the middleware's replies.
    r.text = capToolOutput("Error: " + redact::Text(err->message()));
    r.isError = true;
  } else {
    r.text = capToolOutput(text);
  }
  return r;
}

ToolResult keptTokenResult(const std::string& text, const liveTokenTest& live, bool isError) {
  // The kept token is keptToken(text, live), found by the same decoding.
  redact::KeptOutput kept = redact::ToolOutputKept(text, "confirmation_token", live);
  std::string out = capToolOutput(std::move(kept.text));
  const std::string& token = kept.kept;
  ToolResult r;
  // The cap may cut the token out of the reply; the caller could not confirm then, so say so instead.
  if (!token.empty() && out.find(token) == std::string::npos) {
    r.text = std::string(kTokenLostText);
    r.isError = true;
  } else {
    r.text = std::move(out);
    r.isError = isError;
  }
  return r;
}

std::string keptToken(const std::string& text, const liveTokenTest& live) {
  // Without a token check nothing can be kept.
  if (!live) return {};
  core::ParseOptions rawNumbers;
  rawNumbers.keepNumberText = true;
  std::optional<core::Json> doc = core::TryParse(text, rawNumbers);
  if (!doc || !doc->is_object()) return {};
  const core::Json* token = member(*doc, "confirmation_token");
  if (token == nullptr || !token->is_string()) return {};
  std::string t = token->get<std::string>();
  if (t.empty() || !live(t)) return {};
  return t;
}

std::string capToolOutput(std::string text) {
  // Replies are capped so that one large listing cannot flood the client's context.
  if (text.size() <= kMaxToolOutputBytes) return text;
  // Cut below the limit to leave room for the note.
  std::string out = tasks::TruncateText(text, kCutToolOutputBytes).text;
  out.append(kTruncationNote);
  return out;
}

}  // namespace mcpserver
