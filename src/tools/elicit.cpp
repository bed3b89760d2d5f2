#include "tools/elicit.h"

#include <fmt/format.h>

#include "internal/core/text.h"
#include "redact/redact.h"
#include "tools/gate.h"

namespace tools {

std::string identityTarget(const core::Json& args) {
  if (!args.is_object()) return "";
  // The keys that name what a call acts on across the families, the most
  // specific first.
  for (const char* key : {"app_name", "id", "name", "service_type", "target"}) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) continue;
    std::string_view v = core::TrimSpace(it->get_ref<const std::string&>());
    if (!v.empty()) return std::string(v);
  }
  return "";
}

std::string identityTargetFromPlan(const writePlan& plan) {
  // Parameters in call order; the first that names something wins.
  for (const auto& p : plan.callParams) {
    if (!p.is_object()) continue;
    if (std::string t = identityTarget(p); !t.empty()) return t;
  }
  return "";
}

targetAndWarnings elicitationTargetAndWarnings(const core::Json& doc, const writePlan* plan,
                                               const core::Json& executionArgs) {
  targetAndWarnings out;
  if (plan != nullptr) {
    out.target = std::string(core::TrimSpace(plan->targetName));
    out.warnings = plan->warnings;
  }
  // The plan's own warnings win; the preview's are read only when the plan gave
  // none, or for a tool without a plan.
  if (out.warnings.empty()) {
    // A preview that is no object simply has no warnings; the prompt must not
    // fail on it.
    if (doc.is_object()) {
      auto w = doc.find("warnings");
      if (w != doc.end() && w->is_array()) {
        std::vector<std::string> texts;
        // Only a list made of texts is taken, and then whole.
        bool allTexts = true;
        for (const auto& v : *w) {
          if (!v.is_string()) {
            allTexts = false;
            break;
          }
          texts.push_back(v.get<std::string>());
        }
        if (allTexts) out.warnings = std::move(texts);
      }
    }
  }
  // The plan's target name, else the arguments, else the plan's parameters: the
  // human should see what is acted on even when a tool names no target.
  if (out.target.empty()) out.target = identityTarget(executionArgs);
  if (out.target.empty() && plan != nullptr) out.target = identityTargetFromPlan(*plan);
  return out;
}

std::string elicitationMessage(std::string_view name, const core::Json& preview, const writePlan* plan,
                               const core::Json& executionArgs, bool legacyConfirm) {
  std::string msg;
  // A caller still sending the retired confirm learns first that it ran nothing.
  if (legacyConfirm) msg += "confirm=true no longer executes destructive tools. ";
  msg += fmt::format("Confirm destructive operation {}.\n", name);

  targetAndWarnings tw = elicitationTargetAndWarnings(preview, plan, executionArgs);
  if (!tw.target.empty()) msg += fmt::format("\nTarget: {}\n", tw.target);
  if (plan != nullptr && plan->confirmSummary) {
    ConfirmSummary shown = plan->confirmSummary->forDisplay();
    // A summary that is blank once redacted is left out with its facts.
    if (!shown.headline.empty()) {
      msg += fmt::format("\nThis will: {}\n", shown.headline);
      if (!shown.facts.empty()) {
        msg += "\nFacts:\n";
        for (const auto& f : shown.facts) msg += fmt::format("- {}\n", f);
      }
    }
  }
  if (!tw.warnings.empty()) {
    msg += "\nWarnings:\n";
    for (const auto& w : tw.warnings) msg += fmt::format("- {}\n", w);
  }
  msg +=
      "\nNothing is executed unless you accept and set approved=true. The prompt is valid for 5 minutes. A decline, "
      "cancel, or expiry executes nothing.";
  // Redacted as a whole: target, facts and warnings come from arguments and
  // middleware texts.
  return std::string(core::TrimSpace(redact::Text(msg)));
}

namespace {

// The refusal of a confirmation prompt's answer.
std::string notExecutedText(std::string_view name, std::string_view why) {
  return fmt::format("{} was NOT executed: {}; nothing was executed", name, why);
}

}  // namespace

mcp::Reply Registry::startElicit(const core::Context& ctx, const gateCall& call) {
  // The preview runs first, so a blocked plan ends the call before a state is
  // issued; blockedReply covers tools that have no dry run.
  const core::Json preview = destructivePreview(ctx, call, "");
  blockedReply(call.planPtr());
  // A prompt must say what it will do; without a summary the call is refused.
  requireConfirmSummary(call.name, call.planPtr());
  std::string state;
  try {
    state = confirmTokens_.issueElicit(call.name, call.argsHash, call.planHash);
  } catch (const core::Error& e) {
    // The random source failed: nothing was issued and nothing runs.
    throw core::Error(fmt::format("{} was NOT executed: {}; nothing was executed", call.name, e.message()), e);
  }
  call.sink->prompt = mcp::ElicitPrompt{
      .message = elicitationMessage(call.name, preview, call.planPtr(), call.execArgs, call.legacyConfirm),
      .state = std::move(state),
      .validFor = kConfirmationTTL,
      // What the late answer would get, for a client that never answers.
      .expired = notExecutedText(call.name, promptExpiredText()),
  };
  // No text: the call ends with the prompt left in the sink.
  return "";
}

mcp::Reply Registry::completeElicit(const core::Context& ctx, const gateCall& call) {
  const mcp::Elicitation& e = call.sink->e;
  const std::string& name = call.name;
  auto refuse = [&name](std::string_view why) { return core::Error(notExecutedText(name, why)); };
  // The state is spent here, before the answer is looked at.
  // A declined or broken answer thus uses it up: the same state cannot come
  // back later with approved=true.
  try {
    confirmTokens_.redeemElicit(e.requestState, name, call.argsHash, call.planHash);
  } catch (const core::Error& err) {
    throw refuse(err.message());
  }
  if (e.responseErr) throw refuse(fmt::format("the confirmation prompt failed ({})", e.responseErr->message()));
  if (!e.hasResponse) throw refuse("the confirmation prompt was incomplete");
  if (e.action == "decline") throw refuse("the user declined the confirmation prompt");
  if (e.action == "cancel") throw refuse("the confirmation prompt was cancelled");
  if (e.action != "accept")
    throw refuse(fmt::format("the confirmation prompt failed (action {})", core::Quote(e.action)));
  if (!e.approved) throw refuse("the confirmation was not approved");
  if (call.plan && !call.tool.record.execute) throw refuse("it has a plan but no Execute path");
  return executeConfirmed(ctx, call);
}

}  // namespace tools
