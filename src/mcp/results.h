// How the session shapes what a tool call gives into what the client sees:
// the listing form of a tool, the elicitation data read from a request, the
// one text result of a call (redacted, cut to 102,400 bytes, a live
// confirmation token kept visible), the input request of a prompt, and the
// redaction of an error reply. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/errors.h"
#include "internal/core/json.h"
#include "mcp/protocol.h"
#include "mcp/types.h"

namespace mcp {

// "unexpected elicitation response"
extern const core::Error errUnexpectedElicitationResponse;

inline constexpr size_t kCutToolOutputBytes = 102286;
inline constexpr std::string_view kTruncationNote =
    "\n\n[truncated] Output exceeded 100 KiB and was cut. Narrow the query with limit, select, or filters and call "
    "again.";
inline constexpr std::string_view kTokenLostText =
    "Error: the confirmation reply was too large to return with its confirmation_token; nothing was executed. Call "
    "the tool with dry_run=true to see the preview, or narrow the request";

// The listing form of a tool: destructiveHint and openWorldHint always
// shown, readOnlyHint and idempotentHint only when true.
core::Json sdkTool(const Tool& tool);

// The elicitation data of one tools/call request.
Elicitation elicitationFromRequest(const Peer& peer, const core::Json& params);
bool clientSupportsFormElicitation(const Peer& peer);

// The input request that asks the human to confirm, with its state.
ToolResult elicitCallResult(const ElicitPrompt& prompt);

using liveTokenTest = std::function<bool(std::string_view)>;
// An error result with "Error: " and the redacted error text, or a plain
// result of text; cut by capToolOutput.
ToolResult toolResult(const std::string& text, const std::optional<core::Error>& err);
// The redacted, cut text, with a live confirmation_token kept visible; the
// fixed token-lost error when the cut removed that token.
ToolResult keptTokenResult(const std::string& text, const liveTokenTest& live, bool isError);
// keptTokenResult of a reply: a text reply as there; a value redacted as a
// value and written once, cut while it is written, with the same bytes.
ToolResult replyResult(Reply reply, const liveTokenTest& live, bool isError);
std::string keptToken(const std::string& text, const liveTokenTest& live);
// At most 102,400 bytes: a longer text is cut to 102,286 bytes at a
// character boundary and gains the truncation note.
std::string capToolOutput(std::string text);

// The error member of a reply made safe to send: any error becomes a wire
// error (code and data from a wire error in its chain, else code 0), its
// message passes text redaction and its data RedactErrorData. Other messages
// come back unchanged.
Message RedactResponseError(const Message& response);
// Error data (raw JSON) with its secrets hidden: a JSON string is redacted as
// text and quoted again, anything else as a JSON document.
std::string RedactErrorData(std::string_view data);

}  // namespace mcp
