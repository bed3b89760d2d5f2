// StdioHandler: the tool registry served as an MCP server over the stdio
// line transport. It publishes the registry's listing once, routes every
// tools/call into the registry (also for registered tools the listing
// hides), bounds how many calls run at once and how long each may take,
// carries elicitation data in and elicitation requests out, and turns each
// outcome into one text result that is redacted, cut to 102,400 bytes and
// keeps a live confirmation token visible. The registry must outlive every
// tool thread (the program never destroys it). Safe for concurrent calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/errors.h"
#include "mcp/lines.h"
#include "mcp/types.h"
#include "mcp_server.h"
#include "protocol.h"
#include "transport.h"
#include "workers.h"

namespace mcpserver {

// Whether a tool of that name is registered at all, whatever policy and
// version say; empty when the registry cannot tell.
using toolChecker = std::function<bool(std::string_view name)>;

// "unexpected elicitation response"
extern const core::Error errUnexpectedElicitationResponse;

inline constexpr size_t kMaxToolOutputBytes = mcp::kMaxToolOutputBytes;
inline constexpr size_t kCutToolOutputBytes = 102286;
inline constexpr std::string_view kTruncationNote =
    "\n\n[truncated] Output exceeded 100 KiB and was cut. Narrow the query with limit, select, or filters and call "
    "again.";
inline constexpr std::string_view kTokenLostText =
    "Error: the confirmation reply was too large to return with its confirmation_token; nothing was executed. Call "
    "the tool with dry_run=true to see the preview, or narrow the request";

struct StdioLimits {
  int64_t maxLineBytes = LineTransport::kDefaultMaxLineBytes;
  core::Duration callTimeout = std::chrono::minutes(10);
  int callSlots = 8;
  // Calls waiting for a slot at most; a call past them is refused at once.
  int maxWaitingCalls = 256;
};

class StdioHandler {
 public:
  // registry (and the ToolCallerElicit and ConfirmationTokens it may also
  // be), in and out must outlive the handler and every tool thread.
  StdioHandler(mcp::ToolRegistry& registry, toolChecker hasTool, std::string version, bool debug, mcp::ByteSource& in,
               ByteSink& out, StdioLimits limits = {});
  ~StdioHandler();

  // Serves MCP until standard input ends (a normal return); throws the
  // error that ended the session otherwise.
  void Run(const core::Context& ctx);

 private:
  class slots;

  // The tools/call handler: decodes the arguments, reads the elicitation
  // data and runs the tool. Throws WireError -32602 for arguments that are
  // not an object, and the context's error for a call that was cancelled.
  ToolResult callTool(const core::Context& ctx, const Session& session, const core::Json& params);
  std::unique_ptr<McpServer> newServer();
  ToolResult runTool(const core::Context& ctx, std::string name, core::Json args, mcp::Elicitation elicitation);
  // The starter of every listed tool: runs the call on a tool thread that
  // also shapes the result and hands it to done, while the call's end (its
  // time-out or cancellation) answers in its place if it comes first.
  bool startTool(const core::Context& ctx, const Session& session, const core::Json& params, ToolDone done);
  ToolResult interrupted(const core::Context& ctx, const std::string& name, bool started);
  // The input request of a prompt, answered at the latest by the end of the
  // call's time or of the prompt's validity (from started).
  ToolResult promptResult(const mcp::ElicitPrompt& prompt, const core::Context& callCtx, core::TimePoint started);
  // The refusal of a call past maxWaitingCalls.
  WireError busy() const;
  ToolResult callResult(const std::string& text, const core::Error* err);

  mcp::ToolRegistry& registry_;
  mcp::ToolCallerElicit* const elicitCaller_;  // the registry's, or null
  mcp::ConfirmationTokens* const tokens_;      // the registry's, or null
  const toolChecker hasTool_;
  const std::string version_;
  const bool debug_;
  mcp::ByteSource& in_;
  ByteSink& out_;
  const int64_t maxLineBytes_;
  const core::Duration callTimeout_;
  const int maxWaitingCalls_;
  const std::shared_ptr<slots> callSlots_;  // shared with the tool threads
  // Tool threads: reused, and a tool that outlives its call keeps its own.
  // A thread that answered a call is idle again only after its reply went
  // out, when the next call may have started already: twice the slots idle
  // keep that from starting threads.
  WorkerPool toolPool_;
};

// The listing form of a tool: destructiveHint and openWorldHint always
// shown, readOnlyHint and idempotentHint only when true.
core::Json sdkTool(const mcp::Tool& tool);

// The elicitation data of one tools/call request.
mcp::Elicitation elicitationFromRequest(const Session& session, const core::Json& params);
bool clientSupportsFormElicitation(const Session& session);

// The input request that asks the human to confirm, with its state.
ToolResult elicitCallResult(const mcp::ElicitPrompt& prompt);

using liveTokenTest = std::function<bool(std::string_view)>;
// An error result with "Error: " and the redacted error text, or a plain
// result of text; cut by capToolOutput.
ToolResult toolResult(const std::string& text, const std::optional<core::Error>& err);
// The redacted, cut text, with a live confirmation_token kept visible; the
// fixed token-lost error when the cut removed that token.
ToolResult keptTokenResult(const std::string& text, const liveTokenTest& live, bool isError);
std::string keptToken(const std::string& text, const liveTokenTest& live);
// At most 102,400 bytes: a longer text is cut to 102,286 bytes at a
// character boundary and gains the truncation note.
std::string capToolOutput(std::string text);

}  // namespace mcpserver
