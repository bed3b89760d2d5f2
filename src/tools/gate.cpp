#include "tools/gate.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>

#include "internal/core/text.h"
#include "tools/members.h"

namespace tools {

namespace {

// The token life as the reply words it; kept equal to kConfirmationTTL.
constexpr int kTokenSeconds = 300;
constexpr int kTokenMinutes = 5;

// Replies whose members are written in ascending key order.
// A gate reply has one fixed member order, whatever order it was filled in.
using sortedReply = std::map<std::string, core::Json>;

core::Json toJson(const sortedReply& reply) {
  core::Json j = core::Json::object();
  for (const auto& [k, v] : reply) j[k] = v;
  return j;
}

// The refusal of a blocked plan. It tells the model not to ask for approval,
// since no approval could make such a call run.
std::string cannotProceed(std::string_view prefix, std::string_view name, const std::vector<std::string>& reasons) {
  return fmt::format(
      "{}{} cannot proceed: {}; nothing was executed and no confirmation token was issued. Do not ask the user to "
      "confirm this call; resolve the problem shown in the preview first",
      prefix, name, fmt::join(reasons, "; "));
}

// Throws a ReplyError carrying reply, or a plain error with the message when
// the reply cannot be encoded.
[[noreturn]] void throwReplyError(std::string message, const sortedReply& reply) {
  core::Json value = toJson(reply);
  // A reply that cannot be encoded still refuses the call; only the document is
  // lost.
  if (!core::Encodable(value)) throw core::Error(std::move(message));
  throw mcp::ReplyError(std::move(message), mcp::Reply::Ordered(std::move(value)));
}

// A refusal before anything ran, keeping the cause in the chain.
core::Error notExecuted(std::string_view prefix, std::string_view name, const core::Error& cause) {
  return core::Error(fmt::format("{}{} was NOT executed: {}; nothing was executed", prefix, name, cause.message()),
                     cause);
}

}  // namespace

std::vector<std::string> blockedReasons(std::string_view replyText) {
  return blockedReasonsOf(core::Json::parse(replyText, nullptr, /*allow_exceptions=*/false));
}

std::vector<std::string> blockedReasonsOf(const core::Json& doc) {
  // A value that is not an object carries no blocking reasons.
  if (!doc.is_object()) return {};
  auto blocked = doc.find("blocked");
  auto warnings = doc.find("warnings");
  // A blocked or warnings member that is no list means this is not a plan's
  // dry-run reply, so none of its texts are taken as reasons.
  if ((blocked != doc.end() && !blocked->is_array()) || (warnings != doc.end() && !warnings->is_array())) return {};
  std::vector<std::string> reasons;
  if (blocked != doc.end()) {
    for (const auto& v : *blocked) {
      if (v.is_string()) addBlockedReason(reasons, v.get_ref<const std::string&>());
    }
  }
  if (warnings != doc.end()) {
    for (const auto& v : *warnings) {
      if (v.is_string()) addBlockedWarning(reasons, v.get_ref<const std::string&>());
    }
  }
  return reasons;
}

core::Error requireHumanConfirmError(std::string_view name) {
  return core::Error(fmt::format(
      "{} was NOT executed: this server was started with --require-human-confirm / "
      "VELMORA_MCP_REQUIRE_HUMAN_CONFIRM, which requires a client that supports MCP form elicitation; nothing was "
      "executed",
      name));
}

core::Json replyValue(const mcp::Reply& reply) {
  if (!reply.IsText()) return reply.value;
  return previewValue(reply.text);
}

core::Json previewValue(std::string_view text) {
  core::Json doc = core::Json::parse(text, nullptr, /*allow_exceptions=*/false);
  // A preview in plain text is carried as a string rather than lost.
  if (doc.is_discarded()) return core::Json(std::string(text));
  return doc;
}

mcp::Reply Registry::callDestructive(const core::Context& ctx, const std::string& name, const core::Json& args,
                                     bool legacyConfirm, const entry& tool, elicitSink* sink) {
  const core::Json& schema = tool.definition.inputSchema;
  const ToolRecord& record = tool.record;
  // A dry run changes nothing: any token given is neither checked nor spent.
  // Only a tool that declares dry_run has a dry-run path in its handler.
  if (isTrue(args, "dry_run") && hasParam(schema, "dry_run")) {
    return record.handle(env(ctx, record), withoutKeys(args, {"confirmation_token"}));
  }

  // execArgs is what plan and execute see: the previewing and the confirming
  // call differ only in the control keys, so both plan from the same input.
  gateCall call{.name = name,
                .tool = tool,
                .execArgs = withoutKeys(args, {"confirmation_token", "dry_run"}),
                .argsHash = {},
                .plan = std::nullopt,
                .planHash = kZeroDigest,
                .legacyConfirm = legacyConfirm,
                .sink = sink};
  // confirmationArgsHash leaves out the control keys itself. Arguments that
  // cannot be encoded cannot be bound to a token, so the call stops here.
  try {
    call.argsHash = confirmationArgsHash(args);
  } catch (const core::Error&) {
    throw core::Error(
        fmt::format("{} was NOT executed: its arguments could not be encoded; nothing was executed", name));
  }
  // Refused before planning: a preview must never be shown for a call that could
  // not execute once approved.
  if (record.plan && !record.execute) {
    throw core::Error(
        fmt::format("{} was NOT executed: it has a plan but no Execute path; nothing was executed", name));
  }
  // Planned on every call, preview and confirmation alike: a confirmation
  // executes the plan made now, and the hash proves it is the one approved.
  if (record.plan) {
    try {
      call.plan = record.plan(env(ctx, record), call.execArgs);
    } catch (const core::Error& e) {
      throw notExecuted("", name, e);
    }
    // A plan without a headline cannot be shown to a human; refused before any
    // token or prompt exists.
    requireConfirmSummary(name, call.planPtr());
    // The hash covers method, parameters and bound state: a change of the
    // appliance since the preview voids the approval.
    try {
      call.planHash = planHash(call.planPtr());
    } catch (const core::Error& e) {
      throw notExecuted("", name, e);
    }
  }

  // The answer to an earlier prompt; a token in the same call is ignored.
  if (sink != nullptr && (sink->e.hasResponse || !sink->e.requestState.empty())) {
    return completeElicit(ctx, call);
  }

  if (requireHumanConfirm_) {
    // Tokens are neither issued nor accepted in this mode.
    if (!call.supportsForm()) throw requireHumanConfirmError(name);
    return startElicit(ctx, call);
  }

  if (auto it = args.find("confirmation_token"); it != args.end()) {
    // A token of another JSON type counts as empty and is refused as unknown.
    std::string token = it->is_string() ? it->get<std::string>() : std::string();
    std::optional<core::Error> rejected;
    try {
      if (call.plan) {
        confirmTokens_.redeemWithPlan(token, name, call.argsHash, call.planHash);
      } else {
        confirmTokens_.redeem(token, name, call.argsHash);
      }
    } catch (const core::Error& e) {
      rejected = e;
    }
    if (!rejected) return executeConfirmed(ctx, call);
    // With a client that can ask the human, a bad token is answered by a prompt
    // instead of a fresh token.
    if (call.supportsForm()) return startElicit(ctx, call);
    // Otherwise the refusal carries a fresh preview and token, so the model can
    // show it and retry in one step.
    return confirmationRequired(ctx, call, rejected);
  }
  if (call.supportsForm()) return startElicit(ctx, call);
  return confirmationRequired(ctx, call, std::nullopt);
}

mcp::Reply Registry::executeConfirmed(const core::Context& ctx, const gateCall& call) {
  blockedReply(call.planPtr());  // the token or state is already spent
  const ToolRecord& record = call.tool.record;
  // The plan made in this call is the one whose hash the token or state matched.
  if (call.plan) return record.execute(env(ctx, record), call.execArgs, *call.plan);
  return record.handle(env(ctx, record), call.execArgs);
}

// The dry run of the call: of the plan this call made, or the handler's for
// a tool without one. A failure whose ReplyError carries blocking reasons is
// the preview; any other failure refuses the call.
mcp::Reply Registry::runPreview(const core::Context& ctx, const gateCall& call, std::string_view prefix) {
  // The preview is always a dry run of the same arguments, whatever the call
  // carried.
  core::Json dryArgs = call.execArgs;
  dryArgs["dry_run"] = true;
  const ToolRecord& record = call.tool.record;
  try {
    if (call.plan) return previewReply(*call.plan);
    return record.handle(env(ctx, record), dryArgs);
  } catch (const core::Error& e) {
    // A blocked plan's dry run fails with a reply that is exactly the preview the
    // human must see, not a failure of the preview.
    if (const auto* re = core::As<mcp::ReplyError>(e);
        re != nullptr && !blockedReasonsOf(replyValue(re->ReplyValue())).empty()) {
      return re->ReplyValue();
    }
    throw core::Error(fmt::format("{}{} was NOT executed. Preview failed: {}. Resolve this before confirming; the "
                                  "user must see a successful preview and explicitly approve it first",
                                  prefix, call.name, e.message()),
                      e);
  }
}

mcp::Reply Registry::confirmationRequired(const core::Context& ctx, const gateCall& call,
                                          const std::optional<core::Error>& tokenError) {
  const std::string& name = call.name;
  sortedReply reply{{"status", "confirmation_required"}, {"tool", name}, {"executed", false}};
  // After a rejected token its reason leads every message of the reply.
  const std::string prefix = tokenError ? tokenError->message() + ". " : std::string();

  // Only a tool with a dry-run path has a preview; others get their token
  // without one.
  if (hasParam(call.tool.definition.inputSchema, "dry_run")) {
    core::Json preview = replyValue(runPreview(ctx, call, prefix));
    // A blocked plan gets no token at all: approving it could not make it run.
    std::vector<std::string> reasons = call.plan ? blockReasons(*call.plan) : blockedReasonsOf(preview);
    reply["dry_run"] = true;
    reply["preview"] = std::move(preview);
    if (!reasons.empty()) {
      std::string message = cannotProceed(prefix, name, reasons);
      reply["status"] = "blocked";
      reply["error"] = message;
      throwReplyError(std::move(message), reply);
    }
  }

  std::string token;
  // A tool without a plan binds its token to the arguments alone.
  try {
    token = call.plan ? confirmTokens_.issueWithPlan(name, call.argsHash, call.planHash)
                      : confirmTokens_.issue(name, call.argsHash);
  } catch (const core::Error& e) {
    throw notExecuted(prefix, name, e);
  }
  reply["confirmation_token"] = token;
  reply["expires_in_seconds"] = kTokenSeconds;
  std::string message = fmt::format(
      "{0} is a destructive operation and was NOT executed. Show the user the preview, ask them to explicitly "
      "approve it, and only then call {0} again with exactly the same arguments plus confirmation_token. The token "
      "is single use, expires in {1} minutes and works only for these arguments; any change needs a new preview.",
      name, kTokenMinutes);
  if (call.legacyConfirm) {
    message =
        "confirm=true no longer executes destructive tools: they need the confirmation_token returned with a "
        "preview. " +
        message;
  }
  reply["message"] = std::move(message);
  // On a first call the preview and token are an ordinary answer. After a
  // rejected token the same reply comes as an error, so the client sees that the
  // call it made failed.
  if (!tokenError) return mcp::Reply::Ordered(toJson(reply));

  std::string error = fmt::format(
      "{0}: {1}; nothing was executed. A fresh preview and confirmation_token are attached: show the preview to the "
      "user and only after they approve it call {0} again with the same arguments plus the new confirmation_token",
      name, tokenError->message());
  reply["error"] = error;
  throw mcp::ReplyError(std::move(error), mcp::Reply::Ordered(toJson(reply)));
}

// The preview shown in an elicitation prompt: empty for a tool without a dry
// run, and a blocked plan ends the call with its reply before a prompt exists.
core::Json Registry::destructivePreview(const core::Context& ctx, const gateCall& call, std::string_view prefix) {
  if (!hasParam(call.tool.definition.inputSchema, "dry_run")) return nullptr;
  core::Json preview = replyValue(runPreview(ctx, call, prefix));
  std::vector<std::string> reasons = call.plan ? blockReasons(*call.plan) : blockedReasonsOf(preview);
  if (reasons.empty()) return preview;
  std::string message = cannotProceed(prefix, call.name, reasons);
  sortedReply reply{{"status", "blocked"}, {"tool", call.name}, {"executed", false},
                    {"dry_run", true},     {"error", message},  {"preview", std::move(preview)}};
  throwReplyError(std::move(message), reply);
}

}  // namespace tools
