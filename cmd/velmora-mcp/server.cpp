#include "server.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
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

const core::Json* member(const core::Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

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

// The call slots: a counting semaphore whose wait ends early with a context.
class StdioHandler::slots {
 public:
  explicit slots(int n) : free_(n) {}

  // Takes a slot when one is free now.
  bool TryAcquire() {
    std::lock_guard<std::mutex> lock(mu_);
    if (free_ <= 0) return false;
    free_--;
    return true;
  }

  // Takes a slot; false when ctx ended first.
  bool Acquire(const core::Context& ctx) {
    core::Context::Registration wake = ctx.OnDone([this] {
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return free_ > 0 || ctx.Done(); });
    if (ctx.Done()) return false;
    free_--;
    return true;
  }

  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    free_++;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;  // guards free_
  std::condition_variable cv_;
  int free_;
};

StdioHandler::StdioHandler(mcp::ToolRegistry& registry, toolChecker hasTool, std::string version, bool debug,
                           mcp::ByteSource& in, ByteSink& out, StdioLimits limits)
    : registry_(registry),
      elicitCaller_(dynamic_cast<mcp::ToolCallerElicit*>(&registry)),
      tokens_(dynamic_cast<mcp::ConfirmationTokens*>(&registry)),
      hasTool_(std::move(hasTool)),
      version_(std::move(version)),
      debug_(debug),
      in_(in),
      out_(out),
      maxLineBytes_(limits.maxLineBytes),
      callTimeout_(limits.callTimeout),
      callSlots_(std::make_shared<slots>(limits.callSlots)),
      toolPool_(2 * limits.callSlots) {}

StdioHandler::~StdioHandler() = default;

void StdioHandler::Run(const core::Context& ctx) {
  if (debug_) core::Log("Starting stdio handler...");
  std::unique_ptr<McpServer> server = newServer();
  LineTransport transport(in_, out_, maxLineBytes_, debug_);
  std::unique_ptr<Connection> conn = transport.Connect(ctx);
  server->Run(ctx, *conn);
}

std::unique_ptr<McpServer> StdioHandler::newServer() {
  auto server = std::make_unique<McpServer>(Implementation{"velmora-mcp", version_});
  std::set<std::string, std::less<>> listed;
  for (const mcp::Tool& tool : registry_.ListTools()) {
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
  if (hasTool_) {
    server->AddReceivingMiddleware([this, listed = std::move(listed)](const core::Context& ctx, const Session& session,
                                                                      const Request& req,
                                                                      const MethodHandler& next) -> Outcome {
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
  core::Context callCtx = ctx.WithTimeout(callTimeout_);
  struct cancelOnExit {
    core::Context c;
    ~cancelOnExit() { c.Cancel(); }
  } guard{callCtx};

  if (!callSlots_->Acquire(callCtx)) return interrupted(callCtx, name, false);

  auto box = std::make_shared<outcomeBox>();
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
  } catch (const std::exception& e) {
    callSlots_->Release();
    return toolResult("", core::Error(fmt::format("tool {} was not run: {}", name, e.what())));
  }

  core::Context::Registration wake = callCtx.OnDone([box] {
    std::lock_guard<std::mutex> lock(box->mu);
    box->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(box->mu);
  box->cv.wait(lock, [&] { return box->value.has_value() || callCtx.Done(); });
  if (!box->value || callCtx.Done()) {
    lock.unlock();
    return interrupted(callCtx, name, true);
  }
  outcome o = std::move(*box->value);
  lock.unlock();
  if (o.prompt) return elicitCallResult(*o.prompt);
  return callResult(o.result, o.err.get());
}

bool StdioHandler::startTool(const core::Context& ctx, const Session& session, const core::Json& params,
                             ToolDone done) {
  // Arguments as callTool reads them; a call it would refuse, or one that has
  // to wait for a slot, goes the usual way.
  core::Json args = core::Json::object();
  if (const core::Json* given = member(params, "arguments"); given != nullptr && !given->is_null()) {
    std::optional<core::Json> plain = given->is_object() ? PlainNumbers(*given) : std::nullopt;
    if (!plain) return false;
    args = std::move(*plain);
  }
  if (ctx.Done() || !callSlots_->TryAcquire()) return false;
  mcp::Elicitation elicitation = elicitationFromRequest(session, params);
  const core::Json* nameField = member(params, "name");
  std::string name = nameField != nullptr && nameField->is_string() ? nameField->get<std::string>() : std::string();
  core::Context callCtx = ctx.WithTimeout(callTimeout_);

  auto call = std::make_shared<startedTool>();
  call->done = std::move(done);
  {
    // Runs on the thread that ends the call (the timer's or the canceller's),
    // so the answer is left to a pooled thread.
    std::lock_guard<std::mutex> lock(call->mu);
    call->watch = callCtx.OnDone([this, call, callCtx, name] {
      if (call->answered.exchange(true)) return;
      auto answer = [this, call, callCtx, name] {
        ToolResult r;
        std::exception_ptr err;
        try {
          r = interrupted(callCtx, name, true);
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
    outcome o = runCall(registry, elicit, callCtx, name, args, elicitation);
    slots->Release();
    {
      std::lock_guard<std::mutex> lock(call->mu);
      call->watch.Reset();
    }
    // Past its end the call has been answered already, and the handler (this)
    // may be gone; only the context is left to end.
    if (call->answered.exchange(true)) {
      callCtx.Cancel();
      return;
    }
    ToolResult r;
    std::exception_ptr err;
    try {
      r = o.prompt ? elicitCallResult(*o.prompt) : callResult(o.result, o.err.get());
    } catch (...) {
      err = std::current_exception();
    }
    callCtx.Cancel();
    call->done(std::move(r), err);
  };
  try {
    toolPool_.Go(std::move(work));
  } catch (const std::exception&) {
    callSlots_->Release();
    {
      std::lock_guard<std::mutex> lock(call->mu);
      call->watch.Reset();
    }
    callCtx.Cancel();
    // The call's end may have answered meanwhile; then it stays answered.
    return call->answered.exchange(true);
  }
  return true;
}

ToolResult StdioHandler::interrupted(const core::Context& ctx, const std::string& name, bool started) {
  std::optional<core::Error> why = ctx.Err();
  if (!why || !core::Is(*why, core::ErrDeadlineExceeded)) throw why.value_or(core::ErrCanceled);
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
    live = [tokens = tokens_](std::string_view t) { return tokens->IsConfirmationToken(t); };
  }
  if (err) {
    if (const auto* reply = core::As<mcp::ReplyError>(*err)) return keptTokenResult(reply->Reply(), live, true);
    return toolResult("", *err);
  }
  return keptTokenResult(text, live, false);
}

core::Json sdkTool(const mcp::Tool& tool) {
  core::Json out{{"name", tool.name}, {"description", tool.description}, {"inputSchema", tool.inputSchema}};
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
  const core::Json* elicitation = member(session.clientCapabilities, "elicitation");
  if (elicitation == nullptr || !elicitation->is_object()) return false;
  if (elicitation->contains("form")) return true;
  return !elicitation->contains("url");
}

mcp::Elicitation elicitationFromRequest(const Session& session, const core::Json& params) {
  mcp::Elicitation e;
  e.supportsForm = clientSupportsFormElicitation(session);
  if (const core::Json* state = member(params, "requestState"); state != nullptr && state->is_string()) {
    e.requestState = state->get<std::string>();
  }
  const core::Json* responses = member(params, "inputResponses");
  if (responses == nullptr || responses->is_null() || (responses->is_object() && responses->empty())) return e;
  e.hasResponse = true;
  const core::Json* confirm = member(*responses, "confirm");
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
  if (e.action != "accept") return e;
  const core::Json* content = member(*confirm, "content");
  const core::Json* approved = content != nullptr ? member(*content, "approved") : nullptr;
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
  r.requestState = prompt.state;
  return r;
}

ToolResult toolResult(const std::string& text, const std::optional<core::Error>& err) {
  ToolResult r;
  if (err) {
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
  if (text.size() <= kMaxToolOutputBytes) return text;
  std::string out = tasks::TruncateText(text, kCutToolOutputBytes).text;
  out.append(kTruncationNote);
  return out;
}

}  // namespace mcpserver
