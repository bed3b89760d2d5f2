// Secret redaction: scrubs secrets from free text, JSON documents and decoded
// JSON values before anything reaches the client or the log, writing
// "[REDACTED]" in their place. Every entry point is a pure function: it never
// fails, never throws, keeps no state and takes no lock, so any thread may call
// it at any time. Callers decide what passes through here; nothing is logged.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/core/json.h"

namespace redact {

// The placeholder for every hidden value; a value already equal to it is
// never hidden again.
inline constexpr std::string_view kRedacted = "[REDACTED]";

// Free text: log lines, middleware messages, prompts. Text with nothing to
// hide comes back unchanged.
std::string Text(std::string_view s);

// A JSON document given as bytes. Unchanged input comes back byte for byte;
// a changed document is written compact with sorted keys, numbers as received
// and <, > and & unescaped. Input that is not one JSON document goes through
// Text.
std::string JSON(std::string_view b);

// A tool's reply: as JSON, but a changed document is indented by two spaces
// exactly when s contains a line feed.
std::string ToolOutput(std::string_view s);

// A tool's reply whose top-level string member `key` stays exactly as it is
// when keep accepts it (keep may be empty); the rest is redacted and the
// document is always re-encoded. Otherwise the result of ToolOutput(s).
std::string ToolOutputKeeping(std::string_view s, std::string_view key,
                              const std::function<bool(std::string_view)>& keep);

// ToolOutputKeeping's text together with the value of `key` that stayed
// (empty when none did).
struct KeptOutput {
  std::string text;
  std::string kept;
};
KeptOutput ToolOutputKept(std::string_view s, std::string_view key, const std::function<bool(std::string_view)>& keep);

// A decoded value, walked with the same rules; the input is not modified.
core::Json Value(const core::Json& v);

// Value's result and whether the walk hid anything: a tool reply holding a
// value that changes is re-encoded as a whole by ToolOutput.
struct Walked {
  core::Json value;
  bool changed = false;
};
Walked ValueWalked(const core::Json& v);

// ToolOutputKept for a reply that is still a value: v is walked in place
// (moved in, returned in Walked::value) with its top-level string member
// `key` kept unwalked when keep accepts it; changed is then always true,
// since such a reply is always written anew. kept is the value that stayed
// (empty when none did).
struct WalkedKept {
  core::Json value;
  bool changed = false;
  std::string kept;
};
WalkedKept ValueKept(core::Json v, std::string_view key, const std::function<bool(std::string_view)>& keep);

}  // namespace redact
