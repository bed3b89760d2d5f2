#include "mcp_server.h"

#include <fmt/format.h>

#include "internal/core/text.h"

namespace mcpserver {

namespace {

const core::Json* member(const core::Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

WireError methodNotFound() { return WireError(kMethodNotFound, "Method not found"); }

}  // namespace

// A server request awaiting the client's answer.
struct McpServer::Pending {
  std::mutex mu;  // guards done, response
  std::condition_variable cv;
  bool done = false;
  Message response;
};

McpServer::McpServer(Implementation implementation) : implementation_(std::move(implementation)) {}

McpServer::~McpServer() = default;

// A call started through its tool's starter.
struct McpServer::StartedCall {
  core::Context ctx;
  Session session;
  Request req;
};

void McpServer::AddTool(core::Json definition, ToolHandler handler, ToolStarter starter) {
  std::string name = definition.value("name", "");
  toolList_.push_back(std::move(definition));
  // A later definition under the same name replaces the handler but both stay listed; callers add each name once.
  tools_[name] = ToolEntry{std::move(handler), std::move(starter)};
}

void McpServer::AddReceivingMiddleware(Middleware middleware) { middleware_.push_back(std::move(middleware)); }

void McpServer::Run(const core::Context& ctx, Connection& conn) {
  // One context for the session: ending it on the way out stops every call still in flight.
  core::Context session = ctx.WithCancel();
  {
    std::lock_guard<std::mutex> lock(inflightMu_);
    // A handler may be run again; an earlier connection's write error is not this one's.
    writeError_ = nullptr;
  }
  std::exception_ptr readError;
  for (;;) {
    std::optional<Message> msg;
    try {
      msg = conn.Read(session);
    } catch (...) {
      readError = std::current_exception();
      break;
    }
    // The end of input ends the session; calls already running still finish below.
    if (!msg) break;
    switch (msg->kind) {
      case Message::Kind::kRequest:
        handleRequest(session, conn, std::move(*msg));
        break;
      case Message::Kind::kNotification:
        handleNotification(*msg);
        break;
      // Responses answer prompts this server sent; they never reach a tool directly.
      case Message::Kind::kResponse:
        handleResponse(*msg);
        break;
    }
  }

  // Calls still running hold the connection; they end first, then it closes, so no reply is written to a closed one.
  session.Cancel();
  std::exception_ptr writeError;
  {
    std::unique_lock<std::mutex> lock(inflightMu_);
    inflightCv_.wait(lock, [&] { return running_ == 0; });
    writeError = writeError_;
  }
  conn.Close();
  // A read fault outranks a write fault: the write usually failed because the peer went away.
  if (readError) std::rethrow_exception(readError);
  if (writeError) std::rethrow_exception(writeError);
}

Session McpServer::legacySession() {
  std::lock_guard<std::mutex> lock(sessionMu_);
  return Session{Generation::kLegacy, legacyVersion_, legacyCapabilities_};
}

void McpServer::handleRequest(const core::Context& ctx, Connection& conn, Message msg) {
  Request req{std::move(msg.id), std::move(msg.method), std::move(msg.params)};
  Session session;
  try {
    // The request's own capabilities mark a modern client; without them it belongs to the legacy session.
    // A bad version or malformed _meta is answered at once, before the method is looked at.
    if (std::optional<core::Json> caps = ModernClientCapabilities(req.params)) {
      session = Session{Generation::kModern, std::string(kModernVersion), std::move(*caps)};
    } else {
      session = legacySession();
    }
  } catch (const core::Error& e) {
    reply(ctx, conn, Message::Failure(req.id, e));
    return;
  }
  // Calls run off the read loop, so that a slow tool neither blocks reading nor the cancellation meant for it.
  if (req.method == "tools/call") {
    startCall(ctx, conn, std::move(session), std::move(req));
    return;
  }
  Message out;
  try {
    Outcome outcome = dispatch(ctx, session, req);
    if (auto* json = std::get_if<core::Json>(&outcome)) {
      out = Message::Result(req.id, std::move(*json));
    } else {
      out = Message::Result(req.id, CallResult(session.generation, std::get<ToolResult>(outcome)));
    }
  } catch (const core::Error& e) {
    out = Message::Failure(req.id, e);
  } catch (const std::exception& e) {
    // A library fault outside the tool edge still gets an answer, so the client does not wait forever.
    out = Message::Failure(req.id, WireError(kInternalError, std::string("Internal error: ") + e.what()));
  }
  reply(ctx, conn, out);
}

void McpServer::handleNotification(const Message& msg) {
  // Other notifications need no answer and change nothing here.
  if (msg.method != "notifications/cancelled") return;
  const core::Json* requestId = member(msg.params, "requestId");
  if (requestId == nullptr) return;
  std::optional<RequestId> id = RequestId::FromJson(*requestId);
  if (!id) return;
  // Cancel outside the lock: the context's callbacks may reach back into the call's bookkeeping.
  std::optional<core::Context> call;
  {
    std::lock_guard<std::mutex> lock(inflightMu_);
    auto it = inflight_.find(*id);
    if (it != inflight_.end()) call = it->second;
  }
  // An unknown or finished id is ignored: the cancellation may cross the reply.
  if (call) call->Cancel();
}

void McpServer::handleResponse(const Message& msg) {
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

void McpServer::startCall(const core::Context& ctx, Connection& conn, Session session, Request req) {
  core::Context callCtx = ctx.WithCancel();
  bool duplicate = false;
  {
    std::lock_guard<std::mutex> lock(inflightMu_);
    // Two live calls under one id could not be told apart in replies or cancellations.
    duplicate = !inflight_.emplace(req.id, callCtx).second;
    if (!duplicate) running_++;
  }
  if (duplicate) {
    reply(ctx, conn,
          Message::Failure(
              req.id, WireError(kInvalidRequest,
                                fmt::format("Invalid Request: request id {} is already in use", req.id.Printed()))));
    return;
  }
  // Calls that cannot start on their own take a dispatch thread, which runs them to the end.
  if (tryStart(callCtx, conn, session, req)) return;
  RequestId id = req.id;
  auto body = [this, callCtx, &conn, session = std::move(session), req = std::move(req)]() mutable {
    RequestId id = req.id;
    Message out;
    try {
      out = Message::Result(id, callTool(callCtx, conn, session, std::move(req)));
    } catch (const core::Error& e) {
      out = Message::Failure(id, e);
    } catch (const std::exception& e) {
      out = Message::Failure(id, WireError(kInternalError, std::string("Internal error: ") + e.what()));
    }
    finishCall(callCtx, conn, out);
  };
  try {
    dispatchPool_.Go(std::move(body));
  } catch (const std::exception& e) {
    // No thread for the call: undo its bookkeeping so Run does not wait for it.
    {
      std::lock_guard<std::mutex> lock(inflightMu_);
      inflight_.erase(id);
      running_--;
      inflightCv_.notify_all();
    }
    reply(ctx, conn,
          Message::Failure(
              id, WireError(kInternalError, std::string("Internal error: cannot start the call: ") + e.what())));
  }
}

// A listed tool with a starter begins at once, and its outcome finishes
// the call on the thread that delivers it; anything else (malformed
// params, unknown or hidden names, no free call slot) takes the dispatch
// thread. req and session stay as they were when this returns false.
bool McpServer::tryStart(const core::Context& callCtx, Connection& conn, Session& session, Request& req) {
  if (!req.params.is_object()) return false;
  const core::Json* name = member(req.params, "name");
  if (name == nullptr || !name->is_string()) return false;
  auto tool = tools_.find(name->get_ref<const std::string&>());
  if (tool == tools_.end() || !tool->second.starter) return false;
  auto call = std::make_shared<StartedCall>(StartedCall{callCtx, std::move(session), std::move(req)});
  ToolDone done = [this, &conn, call](ToolResult result, std::exception_ptr err) {
    const RequestId id = call->req.id;
    Message out;
    try {
      if (err) std::rethrow_exception(err);
      out = Message::Result(id, callTool(call->ctx, conn, call->session, std::move(call->req), std::move(result)));
    } catch (const core::Error& e) {
      out = Message::Failure(id, e);
    } catch (const std::exception& e) {
      out = Message::Failure(id, WireError(kInternalError, std::string("Internal error: ") + e.what()));
    }
    finishCall(call->ctx, conn, out);
  };
  if (tool->second.starter(callCtx, call->session, call->req.params, std::move(done))) return true;
  session = std::move(call->session);
  req = std::move(call->req);
  return false;
}

void McpServer::finishCall(const core::Context& callCtx, Connection& conn, const Message& out) {
  {
    // The id is freed before the reply goes out, so a client that reuses it right after the answer is not refused.
    std::lock_guard<std::mutex> lock(inflightMu_);
    inflight_.erase(out.id);
  }
  reply(callCtx, conn, out);
  std::lock_guard<std::mutex> lock(inflightMu_);
  running_--;
  inflightCv_.notify_all();
}

Outcome McpServer::dispatch(const core::Context& ctx, const Session& session, const Request& req) {
  MethodHandler handler = [this](const core::Context& c, const Session& s, const Request& r) {
    return dispatchBuiltin(c, s, r);
  };
  // Each middleware gets the rest of the chain as next, ending in the built-in methods.
  for (const Middleware& m : middleware_) {
    // The last middleware added runs first, wrapping the ones before it.
    handler = [&m, next = std::move(handler)](const core::Context& c, const Session& s, const Request& r) {
      return m(c, s, r, next);
    };
  }
  return handler(ctx, session, req);
}

Outcome McpServer::dispatchBuiltin(const core::Context& ctx, const Session& session, const Request& req) {
  const std::string& method = req.method;
  if (method == "server/discover") return DiscoverResult(implementation_);
  if (method == "tools/list") return ToolsListResult(session.generation, toolList_);
  if (method == "tools/call") {
    if (!req.params.is_object()) throw WireError(kInvalidParams, "Invalid params: tools/call needs an object");
    const core::Json* name = member(req.params, "name");
    if (name == nullptr || !name->is_string()) {
      throw WireError(kInvalidParams, "Invalid params: the tool name must be a string");
    }
    auto tool = tools_.find(name->get<std::string>());
    if (tool == tools_.end()) throw WireError(kInvalidParams, "unknown tool " + core::Quote(name->get<std::string>()));
    return tool->second.handler(ctx, session, req.params);
  }
  // A modern client speaks only the methods above; the rest belong to the legacy handshake.
  if (session.generation == Generation::kModern) throw methodNotFound();
  if (method == "ping") return core::Json::object();
  if (method == "initialize") {
    if (!req.params.is_object()) throw WireError(kInvalidParams, "Invalid params: initialize needs an object");
    std::lock_guard<std::mutex> lock(sessionMu_);
    // A second initialize would change the version mid-session under calls already made.
    if (initialized_) throw WireError(kInvalidRequest, "Invalid Request: the session is already initialized");
    const core::Json* requested = member(req.params, "protocolVersion");
    legacyVersion_ = NegotiateLegacyVersion(requested != nullptr ? *requested : core::Json());
    const core::Json* caps = member(req.params, "capabilities");
    // Capabilities that are not an object count as none, so no prompt is sent to that client.
    legacyCapabilities_ = caps != nullptr && caps->is_object() ? *caps : core::Json();
    initialized_ = true;
    return InitializeResult(legacyVersion_, implementation_);
  }
  throw methodNotFound();
}

core::Json McpServer::callTool(const core::Context& ctx, Connection& conn, const Session& session, Request req,
                               std::optional<ToolResult> first) {
  for (int round = 1;; ++round) {
    Outcome outcome;
    // A started call's first outcome is already there; later rounds dispatch again with the answers.
    if (round == 1 && first) {
      outcome = std::move(*first);
    } else {
      outcome = dispatch(ctx, session, req);
    }
    if (auto* json = std::get_if<core::Json>(&outcome)) return std::move(*json);
    const ToolResult& result = std::get<ToolResult>(outcome);
    // Modern clients answer input requests by calling again themselves; only legacy ones are asked from here.
    if (session.generation == Generation::kModern || !result.NeedsInput()) {
      return CallResult(session.generation, result);
    }
    // Asking a client that cannot answer would only hang the call until its limit.
    if (member(session.clientCapabilities, "elicitation") == nullptr) {
      throw WireError(kInternalError,
                      "Internal error: the tool needs input, but the client did not declare elicitation");
    }
    // A tool that keeps asking would otherwise hold the call and its slot forever.
    if (round >= kMaxInputRounds) throw WireError(kInternalError, "Internal error: the tool asked for input too often");
    // The answers are waited for no longer than the input stays valid: a
    // client that never answers must not hold the call open.
    core::Context answerCtx = result.inputDeadline ? ctx.WithDeadline(*result.inputDeadline) : ctx.WithCancel();
    struct cancelOnExit {
      core::Context c;
      ~cancelOnExit() { c.Cancel(); }
    } guard{answerCtx};
    core::Json responses = core::Json::object();
    for (auto it = result.inputRequests.begin(); it != result.inputRequests.end(); ++it) {
      const core::Json* method = member(it.value(), "method");
      const core::Json* params = member(it.value(), "params");
      if (method == nullptr || !method->is_string())
        throw WireError(kInternalError, "Internal error: malformed input request");
      try {
        responses[it.key()] = sendRequest(
            answerCtx, conn, method->get<std::string>(),
            LegacyInputRequestParams(session.protocolVersion, params != nullptr ? *params : core::Json::object()));
      } catch (const core::Error&) {
        // Only the input's own expiry becomes the expired answer; the call's end and transport faults go up as they are.
        if (ctx.Done() || !answerCtx.Done()) throw;
        ToolResult expired;
        expired.text = result.inputExpiredText;
        expired.isError = true;
        return CallResult(session.generation, expired);
      }
    }
    // The next round calls the tool again with the answers, as a modern client would.
    req.params = WithInputResponses(req.params, responses, result.requestState);
  }
}

core::Json McpServer::sendRequest(const core::Context& ctx, Connection& conn, const std::string& method,
                                  const core::Json& params) {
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
    conn.Write(ctx, Message::Request(id, method, params));
  // A failed write means the connection is broken: record it and close, so the read loop ends too.
  } catch (const core::Error&) {
    forget();
    writeFailed(conn, std::current_exception());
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
      conn.Write(ctx, Message::Notification("notifications/cancelled",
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

void McpServer::reply(const core::Context& ctx, Connection& conn, const Message& message) {
  try {
    conn.Write(ctx, message);
  } catch (const core::Error&) {
    writeFailed(conn, std::current_exception());
  }
}

void McpServer::writeFailed(Connection& conn, std::exception_ptr err) {
  {
    std::lock_guard<std::mutex> lock(inflightMu_);
    // The first write fault is the cause; later ones follow from the closed connection.
    if (!writeError_) writeError_ = err;
  }
  conn.Close();
}

}  // namespace mcpserver
