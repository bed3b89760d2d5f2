#include "mcp/results.h"

#include "internal/core/text.h"
#include "redact/redact.h"
#include "tasks/jobsummary.h"

namespace mcp {

const core::Error errUnexpectedElicitationResponse = core::Error::Sentinel("unexpected elicitation response");

namespace {

// Null for a missing key and for a non-object alike, so callers need no type check first.
const core::Json* member(const core::Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The form a client shows for a confirmation: one required boolean, so an empty accept is refused.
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

}  // namespace

core::Json sdkTool(const Tool& tool) {
  core::Json out{{"name", tool.name}, {"description", tool.description}, {"inputSchema", tool.inputSchema}};
  // Hints that are false by default are left out; the destructive and open-world hints are always stated.
  if (tool.annotations) {
    const ToolAnnotations& a = *tool.annotations;
    core::Json annotations = core::Json::object();
    if (a.readOnlyHint) annotations["readOnlyHint"] = true;
    annotations["destructiveHint"] = a.destructiveHint;
    if (a.idempotentHint) annotations["idempotentHint"] = true;
    annotations["openWorldHint"] = a.openWorldHint;
    out["annotations"] = std::move(annotations);
  }
  return out;
}

bool clientSupportsFormElicitation(const Peer& peer) {
  // A client that declares elicitation without naming a mode takes forms; one that names only url does not.
  const core::Json* elicitation = member(peer.clientCapabilities, "elicitation");
  if (elicitation == nullptr || !elicitation->is_object()) return false;
  if (elicitation->contains("form")) return true;
  return !elicitation->contains("url");
}

Elicitation elicitationFromRequest(const Peer& peer, const core::Json& params) {
  Elicitation e;
  // The form ability comes from the peer; the answer itself from this request.
  e.supportsForm = clientSupportsFormElicitation(peer);
  if (const core::Json* state = member(params, "requestState"); state != nullptr && state->is_string()) {
    e.requestState = state->get<std::string>();
  }
  const core::Json* responses = member(params, "inputResponses");
  // No responses, or an empty set, is a first call, not an answer.
  if (responses == nullptr || responses->is_null() || (responses->is_object() && responses->empty())) return e;
  e.hasResponse = true;
  const core::Json* confirm = member(*responses, "confirm");
  // Only the one confirm answer this server asks for is accepted.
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
  // Decline and cancel carry no content to check.
  if (e.action != "accept") return e;
  const core::Json* content = member(*confirm, "content");
  const core::Json* approved = content != nullptr ? member(*content, "approved") : nullptr;
  // An accept must carry exactly the approved flag, so no other field slips through.
  if (approved == nullptr || content->size() != 1 || !approved->is_boolean()) {
    e.responseErr = errUnexpectedElicitationResponse;
    return e;
  }
  e.approved = approved->get<bool>();
  return e;
}

ToolResult elicitCallResult(const ElicitPrompt& prompt) {
  ToolResult r;
  r.inputRequests = core::Json{
      {"confirm",
       {{"method", "elicitation/create"},
        {"params", {{"mode", "form"}, {"message", prompt.message}, {"requestedSchema", approvalSchema()}}}}}};
  // The state lets the confirming call find this prompt again without the server keeping the request.
  r.requestState = prompt.state;
  return r;
}

ToolResult toolResult(const std::string& text, const std::optional<core::Error>& err) {
  ToolResult r;
  if (err) {
    // Error texts are redacted: they may quote the middleware's replies.
    r.text = capToolOutput("Error: " + redact::Text(err->message()));
    r.isError = true;
  } else {
    r.text = capToolOutput(text);
  }
  return r;
}

namespace {

// The capped reply out, unless the cap cut out the kept token: the caller
// could not confirm then, so the reply says so instead.
ToolResult withKeptToken(std::string out, const std::string& token, bool isError) {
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

}  // namespace

ToolResult keptTokenResult(const std::string& text, const liveTokenTest& live, bool isError) {
  // The kept token is keptToken(text, live), found by the same decoding.
  redact::KeptOutput kept = redact::ToolOutputKept(text, "confirmation_token", live);
  return withKeptToken(capToolOutput(std::move(kept.text)), kept.kept, isError);
}

ToolResult replyResult(Reply reply, const liveTokenTest& live, bool isError) {
  if (reply.IsText()) return keptTokenResult(reply.text, live, isError);
  // The value is redacted once, as a value, and written once: in its own
  // form when nothing was hidden, else as the text redaction would write the
  // document anew (keys sorted, <>& unescaped, indented exactly when the
  // reply's own text has a line feed, which an indented non-empty list or
  // object always has). The writer stops past the cap, so a cut reply is
  // never written whole.
  const core::EncodeOptions own = reply.Options();
  redact::WalkedKept walked = redact::ValueKept(std::move(reply.value), "confirmation_token", live);
  const core::Json& v = walked.value;
  core::EncodeOptions options = own;
  if (walked.changed) {
    const bool lineFeed = (v.is_object() || v.is_array()) && !v.empty();
    options = core::EncodeOptions{.escapeHtml = false, .sortKeys = true, .indent = lineFeed};
  }
  options.limit = kMaxToolOutputBytes;
  std::string text;
  try {
    text = core::Encode(v, options);
  } catch (const core::Error& e) {
    // Only NaN and infinities cannot be written; the call fails as a step
    // that could not encode its reply did.
    return toolResult("", e);
  }
  return withKeptToken(capToolOutput(std::move(text)), walked.kept, isError);
}

std::string keptToken(const std::string& text, const liveTokenTest& live) {
  // Without a token check nothing can be kept.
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
  // Replies are capped so that one large listing cannot flood the client's context.
  if (text.size() <= kMaxToolOutputBytes) return text;
  // Cut below the limit to leave room for the note.
  std::string out = tasks::TruncateText(text, kCutToolOutputBytes).text;
  out.append(kTruncationNote);
  return out;
}

Message RedactResponseError(const Message& response) {
  // Results are redacted by the tools that shape them; only errors are rewritten here.
  if (response.kind != Message::Kind::kResponse || !response.error) return response;
  const core::Error& err = *response.error;
  int code = 0;
  std::string data;
  // An error without a wire code goes out with 0, as EncodeMessage writes it.
  if (const WireError* wire = core::As<WireError>(err)) {
    code = wire->code();
    data = wire->data();
  }
  Message out = response;
  out.error = std::make_shared<WireError>(code, redact::Text(err.message()), RedactErrorData(data));
  return out;
}

std::string RedactErrorData(std::string_view data) {
  std::string_view trimmed = core::TrimSpace(data);
  // No data stays no data; a blank one is not sent as an empty string.
  if (trimmed.empty()) return {};
  // Data that is not a JSON string is redacted as JSON, keeping its shape.
  if (trimmed.front() != '"') return redact::JSON(trimmed);
  std::optional<core::Json> decoded = core::TryParse(trimmed);
  if (!decoded || !decoded->is_string()) return redact::Text(trimmed);
  try {
    return core::EncodeCompact(core::Json(redact::Text(decoded->get<std::string>())));
    // A text the encoder refuses is replaced whole rather than sent unredacted.
  } catch (...) {
    return "\"[REDACTED]\"";
  }
}

}  // namespace mcp
