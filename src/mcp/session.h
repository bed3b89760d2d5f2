// The MCP session over one stdio stream: JSON-RPC 2.0 messages, one a line.
// The session owns the line reader (run by the thread that calls Run), the
// writer (one output line at a time), the table of requests in flight, the
// server's own requests awaiting the client (legacy elicitation), the call
// slots and the one worker pool. A request takes one path: it is decoded
// once on the reader's thread, which answers the built-in methods, refusals
// and in-memory tools itself; any other tool call takes a slot and runs on a
// worker, which shapes and writes its own reply. Both protocol generations
// are served (wire shapes in protocol.h). The session does not redact tool
// output itself beyond results.h; the registry's tools must not write to
// standard output. Locks: see docs/ARCHITECTURE.md.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/core/context.h"
#include "internal/core/errors.h"
#include "mcp/lines.h"
#include "mcp/types.h"

namespace mcp {

// A failed write to standard output: "failed to write to stdout: <cause>",
// with the cause kept in the chain.
class StdoutWriteError : public core::ErrorBase<StdoutWriteError> {
 public:
  explicit StdoutWriteError(const core::Error& cause)
      : ErrorBase("failed to write to stdout: " + cause.message(), cause) {}
};

struct SessionLimits {
  static constexpr int64_t kDefaultMaxLineBytes = int64_t{64} << 20;

  int64_t maxLineBytes = kDefaultMaxLineBytes;
  core::Duration callTimeout = std::chrono::minutes(10);
  int callSlots = 8;
  // Calls waiting for a slot at most; a call past them is refused at once.
  int maxWaitingCalls = 256;
};

class Session {
 public:
  // Rounds of input requests one legacy tool call may go through.
  static constexpr int kMaxInputRounds = 4;

  // registry (and the ToolCallerElicit and ConfirmationTokens it may also
  // be), in and out must outlive the session and every worker: a tool that
  // outlives its time-out keeps its thread after Run returned.
  Session(ToolRegistry& registry, std::string version, bool debug, ByteSource& in, ByteSink& out,
          SessionLimits limits = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Serves MCP until the input ends (a normal return); calls still running
  // are then answered and waited for. Throws the error that ended the
  // session: the read error ("stdin error: ..."), else the first failed
  // write (StdoutWriteError), else ctx's error when ctx ended first. Once
  // per session.
  void Run(const core::Context& ctx);

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;  // shared with the workers, which may outlive the session
};

}  // namespace mcp
