// The stdio line transport: JSON-RPC 2.0 messages, one a line, read from a
// byte source (standard input) by one reader thread and written to a byte
// sink (standard output) under one write lock, so every output is one whole
// line. The transport answers malformed input itself, drops requests without
// an id that are not notifications, keeps the replies of requests that the
// client cancelled from being written, and redacts the error of every reply.
// Connection operations are safe from any thread. Locks: writeMu_ (output
// lines) and callsMu_ (the table of open requests) are taken alone, never
// together; handoffMu_ guards the hand-over from the reader thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/errors.h"
#include "mcp/lines.h"
#include "protocol.h"

namespace mcpserver {

// A sink of bytes, such as standard output: Write writes all of data in one
// go or throws core::Error.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void Write(std::string_view data) = 0;
};

// A byte source that can be closed from another thread; a Read in progress
// or later returns the end of input.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual void Close() = 0;
};

// A failed write to standard output: "failed to write to stdout: <cause>",
// with the cause kept in the chain.
class StdoutWriteError : public core::ErrorBase<StdoutWriteError> {
 public:
  explicit StdoutWriteError(const core::Error& cause)
      : ErrorBase("failed to write to stdout: " + cause.message(), cause) {}
};

// What the MCP server needs of a connection.
class Connection {
 public:
  virtual ~Connection() = default;
  // The next message; nullopt at the end of input (also after Close). Throws
  // the context's error when ctx ends first, and the error that ended
  // reading ("stdin error: ...", or a failed error reply) otherwise.
  virtual std::optional<Message> Read(const core::Context& ctx) = 0;
  // Writes one message as one line. Throws core::Error ("failed to marshal
  // response: ...", StdoutWriteError) on failure.
  virtual void Write(const core::Context& ctx, const Message& message) = 0;
  // Ends reading; only the first call has an effect.
  virtual void Close() = 0;
  virtual std::string SessionID() const = 0;
};

class LineTransport {
 public:
  static constexpr int64_t kDefaultMaxLineBytes = int64_t{64} << 20;

  // in and out must outlive every connection made here.
  LineTransport(mcp::ByteSource& in, ByteSink& out, int64_t maxLineBytes, bool debug)
      : in_(in), out_(out), maxLineBytes_(maxLineBytes), debug_(debug) {}

  // Starts the reader thread and returns at once; never fails.
  std::unique_ptr<Connection> Connect(const core::Context& ctx);

 private:
  mcp::ByteSource& in_;
  ByteSink& out_;
  int64_t maxLineBytes_;
  bool debug_;
};

// The error member of a reply made safe to send: any error becomes a wire
// error (code and data from a wire error in its chain, else code 0), its
// message passes text redaction and its data redactErrorData. Other messages
// come back unchanged.
Message RedactResponseError(const Message& response);
// Error data (raw JSON) with its secrets hidden: a JSON string is redacted as
// text and quoted again, anything else as a JSON document.
std::string RedactErrorData(std::string_view data);

}  // namespace mcpserver
