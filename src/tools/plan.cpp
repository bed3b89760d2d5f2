#include "tools/plan.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <map>

#include "internal/core/text.h"
#include "mcp/types.h"
#include "redact/redact.h"
#include "tools/reply.h"

namespace tools {

namespace {

// Redacted, then in sorted key order like a decoded map, so a preview reads the
// same whatever order the plan built its values in.
core::Json redactedValue(const core::Json& v) { return sortedKeys(redact::Value(v)); }

}  // namespace

core::Json ToJson(const PlannedAction& action) {
  core::Json j = core::Json::object();
  j["step"] = action.step;
  j["description"] = action.description;
  j["operation"] = action.operation;
  j["target"] = action.target;
  if (!action.details.is_null()) j["details"] = action.details;
  return j;
}

core::Json ToJson(const Requirements& requirements) {
  core::Json j = core::Json::object();
  if (requirements.diskSpace) j["disk_space_bytes"] = *requirements.diskSpace;
  if (requirements.memory) j["memory_bytes"] = *requirements.memory;
  if (!requirements.services.empty()) j["services"] = requirements.services;
  if (!requirements.conditions.empty()) j["conditions"] = requirements.conditions;
  return j;
}

core::Json ToJson(const EstimatedTime& estimate) {
  core::Json j = core::Json::object();
  j["min_seconds"] = estimate.minSeconds;
  j["max_seconds"] = estimate.maxSeconds;
  if (!estimate.note.empty()) j["note"] = estimate.note;
  return j;
}

core::Json ToJson(const DryRunResult& result) {
  core::Json j = core::Json::object();
  if (!result.status.empty()) j["status"] = result.status;
  j["tool"] = result.tool;
  j["current_state"] = result.currentState;
  core::Json actions = core::Json::array();
  for (const auto& a : result.plannedActions) actions.push_back(ToJson(a));
  j["planned_actions"] = std::move(actions);
  if (!result.warnings.empty()) j["warnings"] = result.warnings;
  if (!result.blocked.empty()) j["blocked"] = result.blocked;
  if (result.requirements) j["requirements"] = ToJson(*result.requirements);
  if (result.estimatedTime) j["estimated_time"] = ToJson(*result.estimatedTime);
  if (result.dryRun) j["dry_run"] = *result.dryRun;
  if (result.executed) j["executed"] = *result.executed;
  if (result.confirmSummary) j["confirm_summary"] = ToJson(*result.confirmSummary);
  return j;
}

std::string marshalJSON(const core::Json& value) { return core::EncodeIndented(value); }

void paramNamesOK(const writePlan* plan) {
  if (plan == nullptr || plan->paramNames.empty()) return;
  // A plan that names its parameters names each one; a mismatch is a fault of
  // the tool, caught before any preview or hash is made.
  if (plan->paramNames.size() != plan->callParams.size()) {
    throw core::Error(
        fmt::format("ParamNames has {} entries, CallParams has {}", plan->paramNames.size(), plan->callParams.size()));
  }
}

core::Json maskPositionalParams(const core::Json& list) {
  core::Json out = core::Json::array();
  if (!list.is_array()) return out;
  for (const auto& e : list) {
    if (e.is_object()) {
      out.push_back(redactedValue(e));
    } else if (e.is_array()) {
      out.push_back(maskPositionalParams(e));
    } else if (e.is_string() && !e.get_ref<const std::string&>().empty()) {
      // A bare text has no key to judge it by and may be a password passed by
      // position, so every non-empty one is masked.
      out.push_back(std::string(redact::kRedacted));
    } else {
      // Numbers, booleans, null and the empty text give nothing away.
      out.push_back(e);
    }
  }
  return out;
}

core::Json planPreviewDetails(const core::Json& value) {
  if (value.is_object()) return redactedValue(value);
  if (value.is_array()) return maskPositionalParams(value);
  return value;
}

core::Json previewDetails(const writePlan* plan) {
  if (plan == nullptr) return nullptr;
  paramNamesOK(plan);
  // Named parameters are shown as one object, so the key-based redaction can
  // tell which values are secret.
  if (!plan->paramNames.empty()) {
    core::Json named = core::Json::object();
    for (size_t i = 0; i < plan->paramNames.size(); ++i) named[plan->paramNames[i]] = plan->callParams[i];
    return planPreviewDetails(named);
  }
  // The usual single-object call is shown as that object.
  if (plan->callParams.size() == 1 && plan->callParams[0].is_object()) return planPreviewDetails(plan->callParams[0]);
  return planPreviewDetails(core::Json(plan->callParams));
}

std::vector<PlannedAction> plannedActions(const writePlan* plan) {
  // A blocked plan shows no actions, since none will run. Its parameter names
  // are still checked, so a broken plan fails the same way either way.
  if (plan == nullptr || !plan->blocked.empty()) {
    paramNamesOK(plan);
    return {};
  }
  paramNamesOK(plan);
  if (plan->actions) {
    std::vector<PlannedAction> out = *plan->actions;
    // A tool's own steps may carry call parameters in their details.
    for (auto& a : out) a.details = redactedValue(a.details);
    return out;
  }
  // Without explicit steps the plan's one call is its one action.
  return {PlannedAction{1, plan->description, plan->operation, plan->method, previewDetails(plan)}};
}

DryRunResult dryRunResult(const writePlan& plan) {
  DryRunResult r;
  r.plannedActions = plannedActions(&plan);
  r.tool = plan.tool;
  // Middleware data, redacted like the parameters.
  r.currentState = redactedValue(plan.currentState);
  r.warnings = plan.warnings;
  r.blocked = plan.blocked;
  r.requirements = plan.requirements;
  r.estimatedTime = plan.estimatedTime;
  r.dryRun = true;
  r.executed = false;
  // In display form (redacted and cut), exactly as a prompt would show it.
  if (plan.confirmSummary) r.confirmSummary = plan.confirmSummary->forDisplay();
  if (!plan.blocked.empty()) r.status = "blocked";
  return r;
}

std::string marshalDryRun(const writePlan& plan) { return marshalJSON(ToJson(dryRunResult(plan))); }

void addBlockedReason(std::vector<std::string>& out, std::string_view text) {
  std::string_view t = core::TrimSpace(text);
  if (t.empty()) return;
  // A plan has a handful of reasons; they keep the order they first appeared in.
  for (const auto& have : out) {
    if (have == t) return;
  }
  out.emplace_back(t);
}

void addBlockedWarning(std::vector<std::string>& out, std::string_view warning) {
  // The tag must open the warning; one that only mentions it later is no block.
  constexpr std::string_view kTag = "BLOCKED:";
  if (warning.starts_with(kTag)) addBlockedReason(out, warning.substr(kTag.size()));
}

namespace {

[[noreturn]] void throwBlocked(const writePlan& plan) {
  // The message is the reasons; the reply is the whole dry run, so the caller
  // sees the plan it was refused with.
  std::string message = core::Join(plan.blocked, "; ");
  core::Json reply;
  try {
    reply = ToJson(dryRunResult(plan));
  } catch (const core::Error&) {
    // A plan that cannot be shown is still refused, by its reasons alone.
    throw core::Error(message);
  }
  if (!core::Encodable(reply)) throw core::Error(message);
  throw mcp::ReplyError(std::move(message), mcp::Reply::Ordered(std::move(reply)));
}

// The plan as blockedReply refuses it: with a blocked list, or with its
// "BLOCKED:" warnings as that list; none when it is not blocked.
std::optional<writePlan> blockedForm(const writePlan& plan) {
  if (!plan.blocked.empty()) return plan;
  std::vector<std::string> reasons;
  for (const auto& w : plan.warnings) addBlockedWarning(reasons, w);
  if (reasons.empty()) return std::nullopt;
  writePlan blocked = plan;
  blocked.blocked = std::move(reasons);
  return blocked;
}

}  // namespace

void blockedReply(const writePlan* plan) {
  if (plan == nullptr) return;
  // A "BLOCKED:" warning blocks as surely as an entry of blocked: refuse it
  // in the same form, with those reasons as the blocked list.
  if (std::optional<writePlan> blocked = blockedForm(*plan)) throwBlocked(*blocked);
}

std::vector<std::string> blockReasons(const writePlan& plan) {
  std::vector<std::string> reasons;
  for (const auto& b : plan.blocked) addBlockedReason(reasons, b);
  for (const auto& w : plan.warnings) addBlockedWarning(reasons, w);
  return reasons;
}

mcp::Reply dryRunReply(const writePlan& plan) { return mcp::Reply::Ordered(ToJson(dryRunResult(plan))); }

mcp::Reply previewReply(const writePlan& plan) {
  std::optional<writePlan> blocked = blockedForm(plan);
  return dryRunReply(blocked ? *blocked : plan);
}

Digest planHash(const writePlan* plan) {
  if (plan == nullptr) return kZeroDigest;
  // A plan the preview would refuse is not hashed either, so no token can be
  // issued for it.
  paramNamesOK(plan);
  return confirmationPlanHashBound(plan->method, plan->callParams, plan->bind);
}

void requireConfirmSummary(std::string_view name, const writePlan* plan) {
  if (plan == nullptr || !plan->confirmSummary || plan->confirmSummary->empty()) {
    throw core::Error(fmt::format("{} was NOT executed: missing confirmation summary; nothing was executed", name));
  }
}

std::string callPlan(const core::Context& ctx, velmora::Caller& client, const writePlan& plan) {
  // The list as the plan holds it: exactly what the confirmation hash covered.
  return client.Call(ctx, plan.method, core::Json(plan.callParams));
}

namespace {

// 2^63, the first double beyond the signed 64-bit range.
constexpr double kTwo63 = 9223372036854775808.0;

// A JSON integer literal (no fraction or exponent) that fits 64 bits.
std::optional<int64_t> jsonInt64(const core::Json& v) {
  if (!core::IsRawNumber(v)) return std::nullopt;
  std::string text = core::RawNumberText(v);
  // A fraction or exponent (even 1e3) leaves the integer path and is judged as a
  // double.
  if (text.find_first_of(".eE") != std::string::npos) return std::nullopt;
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return n;
}

// Any number form as a double, for an id written as 5.0.
std::optional<double> jsonDouble(const core::Json& v) {
  if (!core::IsRawNumber(v)) return std::nullopt;
  return core::NumberValue(v);
}

// Job ids are positive; a whole double below 2^63 converts exactly.
std::optional<int64_t> wholeId(double d) {
  if (!std::isfinite(d) || std::trunc(d) != d || d <= 0 || d >= kTwo63) return std::nullopt;
  return static_cast<int64_t>(d);
}

core::Error invalidJobID() { return core::Error("missing or invalid job id"); }

}  // namespace

int64_t parseJobID(std::string_view raw) {
  std::string_view trimmed = core::TrimSpace(raw);
  // null: the call returned no job.
  if (trimmed.empty() || trimmed == "null") throw invalidJobID();
  core::ParseOptions opts;
  // Number text is kept so a large id is read from its digits, not through a
  // double that would round it.
  opts.keepNumberText = true;
  std::optional<core::Json> doc = core::TryParse(trimmed, opts);
  if (!doc) throw invalidJobID();

  if (core::IsRawNumber(*doc)) {
    if (auto n = jsonInt64(*doc)) {
      // Zero and negative ids name no job.
      if (*n > 0) return *n;
      throw invalidJobID();
    }
    if (auto d = jsonDouble(*doc)) {
      if (auto id = wholeId(*d)) return *id;
    }
    throw invalidJobID();
  }
  if (doc->is_array()) {
    // A list decodes as integers only when every element does (null reads
    // as 0), else as numbers when every element is one.
    bool allInts = true;
    bool allNumbers = true;
    for (const auto& e : *doc) {
      // A null element reads as 0 and so passes both checks.
      if (e.is_null()) continue;
      if (!jsonInt64(e)) allInts = false;
      if (!jsonDouble(e)) allNumbers = false;
    }
    if (allInts) {
      // Only the first element is the id; a null or non-positive one names no job.
      if (!doc->empty() && !doc->front().is_null() && *jsonInt64(doc->front()) > 0) return *jsonInt64(doc->front());
      throw invalidJobID();
    }
    if (allNumbers && !doc->empty() && !doc->front().is_null()) {
      if (auto d = jsonDouble(doc->front())) {
        if (auto id = wholeId(*d)) return *id;
      }
    }
  }
  throw invalidJobID();
}

}  // namespace tools
