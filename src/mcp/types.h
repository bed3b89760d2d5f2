// Records and interfaces shared by the tool registry and the MCP server: a
// tool as the client sees it, the error that carries a whole JSON reply, the
// elicitation data of one call and the prompt it may end with, and the
// interfaces through which the server reaches the registry. Plain values;
// the interfaces' implementations say how they may be shared between threads.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/errors.h"
#include "internal/core/json.h"

namespace mcp {

// A tool's text result longer than this is cut by the server (at a character
// boundary, with a note), so a tool may stop building what the cut hides.
inline constexpr size_t kMaxToolOutputBytes = 102400;

struct ToolAnnotations {
  bool readOnlyHint = false;
  bool destructiveHint = false;
  bool idempotentHint = false;
  bool openWorldHint = false;
};

struct Tool {
  std::string name;
  std::string description;
  core::Json inputSchema = core::Json::object();  // a JSON Schema object
  std::optional<ToolAnnotations> annotations;
};

// A tool's reply as the tool built it, before the server redacts it and
// writes it once. A text reply is sent as written (after text redaction); a
// value is written with two-space indent and <, > and & escaped, its object
// keys in byte order (kSorted) or in the order they were inserted
// (kOrdered, for records whose fields have a fixed order such as a dry
// run). The key-order rule is the reply's own: the encoder never guesses.
struct Reply {
  enum class Form { kText, kSorted, kOrdered };

  Form form = Form::kText;
  std::string text;  // kText: the reply as written
  core::Json value;  // kSorted, kOrdered

  Reply() = default;
  // A text reply (also what an encoded legacy reply is).
  Reply(std::string t) : text(std::move(t)) {}  // NOLINT(google-explicit-constructor)
  Reply(const char* t) : text(t) {}             // NOLINT(google-explicit-constructor)
  static Reply Sorted(core::Json v) { return Reply(Form::kSorted, std::move(v)); }
  static Reply Ordered(core::Json v) { return Reply(Form::kOrdered, std::move(v)); }

  bool IsText() const { return form == Form::kText; }
  // The options a value is written with when nothing in it was redacted.
  core::EncodeOptions Options() const {
    return core::EncodeOptions{.escapeHtml = true, .sortKeys = form == Form::kSorted, .indent = true};
  }
  // The reply as written, unredacted (what tests and the gate's hashes read).
  // Throws the encoder's core::Error for a value it cannot write.
  std::string Text() const { return IsText() ? text : core::Encode(value, Options()); }

 private:
  Reply(Form f, core::Json v) : form(f), value(std::move(v)) {}
};

// A failed call whose answer is a whole JSON document: the server returns
// Reply as the tool result with the error flag set. The error text is the
// message.
class ReplyError : public core::ErrorBase<ReplyError> {
 public:
  ReplyError(std::string message, mcp::Reply reply) : ErrorBase(std::move(message)), reply_(std::move(reply)) {}
  // The reply as written (unredacted); ReplyValue for the reply itself.
  std::string Reply() const { return reply_.Text(); }
  const mcp::Reply& ReplyValue() const noexcept { return reply_; }

 private:
  mcp::Reply reply_;
};

// What the client told the server about human confirmation in one call.
struct Elicitation {
  bool supportsForm = false;               // the client declared form elicitation
  std::string requestState;                // the requestState the client echoed
  bool hasResponse = false;                // inputResponses were present
  std::string action;                      // "accept", "decline", "cancel" or another text
  bool approved = false;                   // the approved answer of an accepted form
  std::optional<core::Error> responseErr;  // set when the answer was malformed
};

// The question a call ends with when it asks the human.
struct ElicitPrompt {
  std::string message;  // the prompt shown to the human
  std::string state;    // the requestState to send with the form
  // How long the state stays valid (zero: as long as the call), and the
  // error text that ends the call when no answer came within that time.
  core::Duration validFor{0};
  std::string expired;
};

// What the registry knows of a tool name, from one lookup.
struct ToolInfo {
  bool exists = false;    // registered, whether or not the listing shows it
  bool inMemory = false;  // answered from this process's memory: no middleware call, never blocks
};

class ToolRegistry {
 public:
  virtual ~ToolRegistry() = default;
  // The tool of that name; exists is false for a name never registered.
  virtual ToolInfo FindTool(std::string_view name) const = 0;
  // Runs one tool call; throws core::Error (mcp::ReplyError included) when
  // the call fails or is refused.
  virtual Reply CallTool(const core::Context& ctx, const std::string& name, const core::Json& args) = 0;
  // The definitions to publish, sorted by name.
  virtual std::vector<Tool> ListTools() const = 0;
};

struct ElicitResult {
  Reply reply;
  std::optional<ElicitPrompt> prompt;  // present: the call ended by asking the human
};

class ToolCallerElicit {
 public:
  virtual ~ToolCallerElicit() = default;
  // CallTool with the call's elicitation data; throws like CallTool. With a
  // prompt in the result the text is empty.
  virtual ElicitResult CallToolElicit(const core::Context& ctx, const std::string& name, const core::Json& args,
                                      const Elicitation& elicitation) = 0;
};

class ConfirmationTokens {
 public:
  virtual ~ConfirmationTokens() = default;
  // Whether text is a live (issued, unused, unexpired) confirmation token.
  virtual bool IsConfirmationToken(std::string_view text) const = 0;
};

}  // namespace mcp
