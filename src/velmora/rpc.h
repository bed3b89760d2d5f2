// The JSON-RPC 2.0 wire of the middleware client and the texts made from it:
// request frames, reply frames decoded with the raw bytes of their id and
// result kept exactly as received, reply keys, the middleware error record,
// the scrubbing and redaction of what goes into errors and log lines, and the
// error texts of a lost connection or an oversized request. Pure functions;
// thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/errors.h"
#include "internal/core/json.h"
#include "redact/literals.h"
#include "velmora/errors.h"

namespace velmora {

inline constexpr size_t kMaxRequestBytes = 65536;

struct RPCErrorData {
  int64_t Error = 0;
  std::string Errname;
  std::string Reason;
  std::optional<core::Json> Trace;  // none for absent or null
  std::optional<core::Json> Extra;
};

struct RPCError {
  int64_t Code = 0;
  std::string Message;
  std::optional<RPCErrorData> Data;
};

struct RPCResponse {
  std::string JSONRPC;
  std::string ID;  // raw bytes; empty when absent
  std::string Method;
  std::string Result;  // raw bytes exactly as received; empty when absent
  std::optional<RPCError> Error;
};

// One reply message (a JSON object, or null for an empty frame); throws
// core::Error when it is not valid JSON or a member has the wrong kind.
RPCResponse decodeResponse(std::string_view message);
// The same, with the result taking over the bytes of message.
RPCResponse decodeResponseOwned(std::string&& message);
// The frame encoded again (raw id and result as received), for the debug log.
std::string encodeResponseForLog(const RPCResponse& frame);

// {"jsonrpc":"2.0","id":id,"method":...,"params":[...]}, compact, the keys
// inside params sorted, <, > and & escaped. null params are an empty list;
// any other non-list value is the one parameter. Throws core::Error for a
// value JSON cannot express.
std::string encodeRequest(uint64_t id, const std::string& method, const core::Json& params);
core::Json paramsList(const core::Json& params);

// The pending-table key of a raw id: an unsigned 64-bit number as decimal
// text, a JSON text as itself; "" for anything else (no key).
std::string responseKey(std::string_view rawID);

// A middleware error as received.
struct APIError {
  int64_t Code = 0;
  std::string Message;
  std::optional<core::Json> Trace;
  std::optional<core::Json> Extra;
};
APIError toAPIError(const RPCError& err);

// Every echo of the secrets (the API key, a call's literal secrets)
// replaced by "[REDACTED]", then the free-text redaction.
std::string scrubSecrets(const redact::Literals& secrets, std::string_view text);
// Every element "[REDACTED]" for an "auth." method, else each element redacted.
core::Json redactParams(const std::string& method, const core::Json& params);
// The texts that the redaction of the parameters hides whole (by their
// keys): a call's literal secrets, which the middleware may echo back in any
// form.
std::vector<std::string> callSecrets(const core::Json& params);
// The API key and the call's literal secrets, to scrub what is logged or
// shown about that call.
redact::Literals callLiterals(std::string_view apiKey, const core::Json& params);
// The APICallError of a refused call, every text scrubbed of the API key,
// the call's literal secrets and, when given, the held ones; logs the trace
// in debug mode.
APICallError formatAPIErrorWithContext(const APIError& err, const std::string& method, const core::Json& params,
                                       std::string_view apiKey, const redact::Literals* held = nullptr);

// A text chosen by the middleware made fit for one log line: control
// characters (line breaks included) escaped and cut to a short bound.
// Callers scrub it first.
std::string logSafe(std::string_view text);

// The error that a call pending on a connection receives when its read ends.
core::Error readError(const core::Error& err);
core::Error errRequestTooLarge(const std::string& method, size_t size);

// The process-wide debug logging switch (atomic); off until start-up sets it.
bool debugLoggingEnabled();
void setDebugLoggingEnabled(bool on);

// The debug switch from VELMORA_MCP_DEBUG: lower-cased, not trimmed, on
// unless empty, "0", "no", "off" or "false".
bool debugFromEnv(const char* value);

}  // namespace velmora
