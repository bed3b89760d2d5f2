#include "tools/elicit.h"

#include <fmt/format.h>

#include "internal/core/text.h"
#include "redact/redact.h"
#include "tools/gate.h"

namespace tools {

std::string identityTarget(const core::Json& args) {
  if (!args.is_object()) return "";
  for (const char* key : {"app_name", "id", "name", "service_type", "target"}) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) continue;
    std::string_view v = core::TrimSpace(it->get_ref<const std::string&>());
    if (!v.empty()) return std::string(v);
  }
  return "";
}

std::string identityTargetFromPlan(const writePlan& plan) {
  for (const auto& p : plan.callParams) {
    if (!p.is_object()) continue;
    if (std::string t = identityTarget(p); !t.empty()) return t;
  }
  return "";
}

targetAndWarnings elicitationTargetAndWarnings(std::string_view preview, const writePlan* plan,
                                               const core::Json& executionArgs) {
  targetAndWarnings out;
  if (plan != nullptr) {
    out.target = std::string(core::TrimSpace(plan->targetName));
    out.warnings = plan->warnings;
  }
  if (out.warnings.empty() && !preview.empty()) {
    core::Json doc = core::Json::parse(preview, nullptr, /*allow_exceptions=*/false);
    if (doc.is_object()) {
      auto w = doc.find("warnings");
      if (w != doc.end() && w->is_array()) {
        std::vector<std::string> texts;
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
  if (out.target.empty()) out.target = identityTarget(executionArgs);
  if (out.target.empty() && plan != nullptr) out.target = identityTargetFromPlan(*plan);
  return out;
}

std::string elicitationMessage(std::string_view name, std::string_view preview, const writePlan* plan,
                               const core::Json& executionArgs, bool legacyConfirm) {
  std::string msg;
  if (legacyConfirm) msg += "confirm=true no longer executes destructive tools. ";
  msg += fmt::format("Confirm destructive operation {}.\n", name);

  targetAndWarnings tw = elicitationTargetAndWarnings(preview, plan, executionArgs);
  if (!tw.target.empty()) msg += fmt::format("\nTarget: {}\n", tw.target);
  if (plan != nullptr && plan->confirmSummary) {
    ConfirmSummary shown = plan->confirmSummary->forDisplay();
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
  return std::string(core::TrimSpace(redact::Text(msg)));
}

std::string Registry::startElicit(const core::Context& ctx, const gateCall& call) {
  std::string preview = destructivePreview(ctx, call, "");
  blockedReply(call.planPtr());
  requireConfirmSummary(call.name, call.planPtr());
  std::string state;
  try {
    state = confirmTokens_.issueElicit(call.name, call.argsHash, call.planHash);
  } catch (const core::Error& e) {
    throw core::Error(fmt::format("{} was NOT executed: {}; nothing was executed", call.name, e.message()), e);
  }
  call.sink->prompt = mcp::ElicitPrompt{
      .message = elicitationMessage(call.name, preview, call.planPtr(), call.execArgs, call.legacyConfirm),
      .state = std::move(state),
  };
  return "";
}

std::string Registry::completeElicit(const core::Context& ctx, const gateCall& call) {
  const mcp::Elicitation& e = call.sink->e;
  const std::string& name = call.name;
  auto refuse = [&name](std::string_view why) {
    return core::Error(fmt::format("{} was NOT executed: {}; nothing was executed", name, why));
  };
  // The state is spent here, before the answer is looked at.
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
  if (call.plan && !call.tool.execute) throw refuse("it has a plan but no Execute path");
  return executeConfirmed(ctx, call);
}

}  // namespace tools
