// The MCP server engine: answers discovery, the legacy handshake, ping and
// tool listing itself, hands each tools/call to its tool's handler on a
// dispatch thread (a pooled thread, one per call in progress), and serves both protocol generations on one connection
// (wire shapes in protocol.h). A legacy tool call that needs input is
// completed here: the input requests go to the client as server requests
// and the call is repeated with the answers. Tools and middleware are added
// before Run; Run serves one connection until its input ends. Lock order:
// sessionMu_, inflightMu_ and pendingMu_ are each taken alone.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/json.h"
#include "protocol.h"
#include "transport.h"
#include "workers.h"

namespace mcpserver {

// The session of one request as its handler sees it: the generation, the
// protocol version, and the client's capabilities (from initialize in the
// legacy generation, from the request's _meta in 2026-07-28; null when the
// client declared none).
struct Session {
  Generation generation = Generation::kLegacy;
  std::string protocolVersion;
  core::Json clientCapabilities;
};

struct Request {
  RequestId id;
  std::string method;
  core::Json params;  // numbers as raw numbers
};

// What a method gives: a plain JSON result or a tool result that the engine
// encodes for the generation. Handlers throw core::Error (WireError for a
// chosen JSON-RPC error) on failure.
using Outcome = std::variant<core::Json, ToolResult>;
using MethodHandler = std::function<Outcome(const core::Context&, const Session&, const Request&)>;
using Middleware =
    std::function<Outcome(const core::Context&, const Session&, const Request&, const MethodHandler& next)>;
using ToolHandler = std::function<ToolResult(const core::Context&, const Session&, const core::Json& params)>;
// The end of a started tool call: its result, or its error when err is set.
using ToolDone = std::function<void(ToolResult result, std::exception_ptr err)>;
// Starts a tool call without a dispatch thread and returns true; done is then
// called exactly once, from any thread, before the call's context is
// dropped. Returns false, leaving done uncalled, when the call cannot start
// at once; the engine then runs the tool's handler on a dispatch thread.
// Never throws.
using ToolStarter = std::function<bool(const core::Context&, const Session&, const core::Json& params, ToolDone done)>;

class McpServer {
 public:
  // Rounds of input requests one legacy tool call may go through.
  static constexpr int kMaxInputRounds = 4;
  // Dispatch threads kept waiting for the next tools/call.
  static constexpr int kIdleDispatchThreads = 8;

  explicit McpServer(Implementation implementation);
  ~McpServer();
  McpServer(const McpServer&) = delete;
  McpServer& operator=(const McpServer&) = delete;

  // definition is the tool as tools/list shows it; its "name" selects it.
  // A tool with a starter is started through it, past the middleware, and
  // falls back to handler (through the middleware) when it does not start.
  void AddTool(core::Json definition, ToolHandler handler, ToolStarter starter = nullptr);
  // Wraps the dispatch of every request; the last added runs first.
  void AddReceivingMiddleware(Middleware middleware);

  // Serves conn until its input ends (a normal return) and then closes it;
  // requests still running are cancelled and their handlers waited for.
  // Throws the connection's read error, or the first failed write.
  void Run(const core::Context& ctx, Connection& conn);

 private:
  struct Pending;
  struct StartedCall;
  struct ToolEntry {
    ToolHandler handler;
    ToolStarter starter;
  };

  void handleRequest(const core::Context& ctx, Connection& conn, Message msg);
  void handleNotification(const Message& msg);
  void handleResponse(const Message& msg);
  void startCall(const core::Context& ctx, Connection& conn, Session session, Request req);
  Outcome dispatch(const core::Context& ctx, const Session& session, const Request& req);
  Outcome dispatchBuiltin(const core::Context& ctx, const Session& session, const Request& req);
  // The result of a tools/call: first is the tool's result when the call
  // was started already, else the first round is dispatched here.
  core::Json callTool(const core::Context& ctx, Connection& conn, const Session& session, Request req,
                      std::optional<ToolResult> first = std::nullopt);
  bool tryStart(const core::Context& callCtx, Connection& conn, Session& session, Request& req);
  // Writes the reply of a call and ends its bookkeeping.
  void finishCall(const core::Context& callCtx, Connection& conn, const Message& out);
  core::Json sendRequest(const core::Context& ctx, Connection& conn, const std::string& method,
                         const core::Json& params);
  // Writes one message; a failed write ends the session with its error.
  void reply(const core::Context& ctx, Connection& conn, const Message& message);
  void writeFailed(Connection& conn, std::exception_ptr err);
  Session legacySession();

  const Implementation implementation_;
  core::Json toolList_ = core::Json::array();
  std::map<std::string, ToolEntry, std::less<>> tools_;
  std::vector<Middleware> middleware_;

  std::mutex sessionMu_;  // guards the legacy session fields below
  bool initialized_ = false;
  std::string legacyVersion_;
  core::Json legacyCapabilities_;

  std::mutex inflightMu_;  // guards inflight_, running_, writeError_
  std::condition_variable inflightCv_;
  std::map<RequestId, core::Context> inflight_;  // tools/call requests in progress
  int running_ = 0;                              // call threads not yet finished
  std::exception_ptr writeError_;                // the first failed write

  std::mutex pendingMu_;                                   // guards pending_, nextId_
  std::map<RequestId, std::shared_ptr<Pending>> pending_;  // server requests awaiting an answer
  int64_t nextId_ = 0;

  // Runs the tools/call requests; threads are kept for the next requests.
  WorkerPool dispatchPool_{kIdleDispatchThreads};
};

}  // namespace mcpserver
