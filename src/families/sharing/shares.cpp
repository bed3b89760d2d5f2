#include "families/sharing/shares.h"

#include <fmt/format.h>

#include <vector>

#include "internal/core/text.h"
#include "tools/calls.h"
#include "tools/capped_list.h"
#include "tools/members.h"
#include "tools/output_allowlist.h"
#include "tools/plan.h"
#include "tools/reply.h"
#include "tools/schema.h"

namespace tools {
namespace {

template <class Fields>
// [[], {"select": [...]}]: no filters, and only the fields the reply
// shows, so a share's other settings never leave the appliance.
core::Json selectOf(const Fields& fields) {
  core::Json select = core::Json::array();
  for (std::string_view f : fields) select.push_back(std::string(f));
  return core::Json::array({core::Json::array(), {{"select", std::move(select)}}});
}

// The characters a share name cannot hold, in the order the refusal lists
// them.
constexpr std::string_view kForbiddenNameChars = "\\/[]:|<>+=;,*?\"";

std::string forbiddenNameList() {
  std::string out;
  for (char c : kForbiddenNameChars) {
    if (!out.empty()) out += ' ';
    out += c;
  }
  return out;
}

// Lexical cleaning of an absolute path: "." dropped, ".." removing the
// segment before it (never above the root), empty segments and a trailing
// "/" dropped.
std::string cleanAbsolute(std::string_view path) {
  // Done by hand rather than through the filesystem: the path is on the
  // appliance, not here, and must not be resolved against local links.
  std::vector<std::string_view> kept;
  size_t start = 0;
  // <= so the segment after the last slash is seen too.
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view seg = path.substr(start, end - start);
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!seg.empty() && seg != ".") {
      kept.push_back(seg);
    }
    start = end + 1;
  }
  std::string out;
  for (std::string_view seg : kept) {
    out += '/';
    out += seg;
  }
  return out.empty() ? "/" : out;
}

}  // namespace

mcp::Reply handleQueryShares(const Env& env, const core::Json& args) {
  std::string type = textOrEmpty(args, "share_type");
  // Any other value matches neither branch and gives an empty reply.
  if (type.empty()) type = "all";
  core::Json reply = core::Json::object();
  // Each kind is queried only when asked for, so one failing service does
  // not block a listing of the other.
  if (type == "smb" || type == "all") {
    const std::vector<core::Json> rows =
        callRows(env, "sharing.smb.query", selectOf(kSmbShareFields), "failed to query SMB shares",
                 "failed to parse SMB shares", kSmbShareFields);
    CappedList shares;
    for (const core::Json& row : rows) {
      if (!shares.open()) break;
      shares.add(simplifySMBShare(row));
    }
    reply["smb_shares"] = shares.take();
  }
  if (type == "nfs" || type == "all") {
    const std::vector<core::Json> rows =
        callRows(env, "sharing.nfs.query", selectOf(kNfsShareFields), "failed to query NFS shares",
                 "failed to parse NFS shares", kNfsShareFields);
    CappedList shares;
    for (const core::Json& row : rows) {
      if (!shares.open()) break;
      shares.add(simplifyNFSShare(row));
    }
    reply["nfs_shares"] = shares.take();
  }
  // nfs_shares before smb_shares: the reply's keys are sorted.
  return mcp::Reply::Ordered(sortedKeys(reply));
}

std::string validateSharePath(std::string_view path) {
  if (path.empty()) throw core::Error("path cannot be empty");
  // EXTERNAL is the path of a DFS proxy share, which only refers
  // clients elsewhere; it names no dataset.
  if (path == "EXTERNAL") return std::string(path);
  if (!path.starts_with("/mnt/")) throw core::Error(fmt::format("path must start with /mnt/ (got: {})", path));
  // Refused rather than cleaned: "/mnt//x" would make the pool look empty.
  if (path.find("//") != std::string_view::npos) throw core::Error("path cannot contain consecutive slashes");
  const std::string_view rest = path.substr(5);
  const std::string_view pool = rest.substr(0, rest.find('/'));
  if (pool.empty() || pool == "." || pool == "..") throw core::Error("path must be under /mnt/<pool>");
  const std::string cleaned = cleanAbsolute(path);
  // The check is made after cleaning, since "/mnt/tank/../other" starts
  // under tank but names another pool.
  const std::string root = fmt::format("/mnt/{}", pool);
  if (cleaned != root && !cleaned.starts_with(root + "/")) {
    throw core::Error(fmt::format("path must stay under /mnt/{}", pool));
  }
  return cleaned;
}

void validateShareName(std::string_view name) {
  if (name.empty()) throw core::Error("share name cannot be empty");
  // The limit the description states, caught before any call is made.
  if (name.size() > 80) throw core::Error("share name cannot exceed 80 characters");
  if (name.find_first_of(kForbiddenNameChars) != std::string_view::npos) {
    throw core::Error(fmt::format("share name cannot contain: {}", forbiddenNameList()));
  }
  const std::string lower = core::ToLower(name);
  // Section names the SMB configuration keeps for itself, in any case.
  if (lower == "global" || lower == "printers" || lower == "homes") {
    throw core::Error(fmt::format("share name '{}' is reserved and cannot be used", name));
  }
}

NASHostname lookupNASHostname(const Env& env) {
  const NASHostname placeholder{std::string(kNASHostnamePlaceholder), std::string(kNASHostnameNote)};
  // The host name only fills an example, so any failure falls back to a
  // placeholder and a note rather than failing the preview.
  std::string raw;
  try {
    raw = env.caller.Call(env.ctx, "system.info", core::Json::array());
  } catch (const core::Error&) {
    return placeholder;
  }
  const std::optional<core::Json> info = core::TryParse(raw);
  if (!info || !info->is_object()) return placeholder;
  const std::optional<std::string> hostname = textField(*info, "hostname");
  if (!hostname) return placeholder;
  // Surrounding blanks would end up inside the example.
  const std::string name(core::TrimSpace(*hostname));
  // A name with these characters would make the example unusable.
  if (name.empty() || name.find_first_of("\\/ \"") != std::string::npos) return placeholder;
  return {name, ""};
}

core::Json withSchemaDefault(core::Json property, core::Json value) {
  property["default"] = std::move(value);
  return property;
}

core::Json stringListProp(std::string description) {
  core::Json p = prop("array", std::move(description));
  p["items"] = {{"type", "string"}};
  return p;
}

const core::Json* nonEmptyList(const core::Json& object, std::string_view key) {
  const core::Json* v = member(object, key);
  return v != nullptr && v->is_array() && !v->empty() ? v : nullptr;
}

core::Json enabledOrTrue(const core::Json& args) {
  const core::Json* enabled = member(args, "enabled");
  return enabled != nullptr && enabled->is_boolean() ? *enabled : core::Json(true);
}

writePlan shareCreationPlan(ShareCreation c, std::string_view resultKey) {
  core::Json state = {{"payload", c.payload}, {c.exampleKey, c.example}};
  if (!c.host.note.empty()) state["hostname_note"] = c.host.note;

  writePlan plan;
  plan.tool = std::move(c.tool);
  plan.method = c.method;
  plan.callParams = {c.payload};
  // The create methods take the whole share as one positional argument.
  plan.paramNames = {"data"};
  plan.targetName = c.target;
  plan.currentState = sortedKeys(state);
  plan.warnings = std::move(c.warnings);
  PlannedAction action;
  action.step = 1;
  action.description = std::move(c.description);
  action.operation = "create";
  action.target = std::move(c.method);
  action.details = sortedKeys({{"payload", std::move(c.payload)}, {c.exampleKey, c.example}});
  plan.actions = std::vector<PlannedAction>{std::move(action)};
  // Execute builds its reply from these, without a second lookup.
  plan.result = {{std::string(resultKey), c.target}, {c.exampleKey, c.example}, {"hostname_note", c.host.note}};
  return plan;
}

core::Json createShare(const Env& env, const writePlan& plan, std::string_view kind) {
  return callObject(env, plan.method, core::Json(plan.callParams), fmt::format("failed to create {} share", kind),
                    fmt::format("failed to parse {} share response", kind));
}

ToolTable shareTools() {
  // Written out rather than built with objectSchema: the listing shows these
  // keys in this order.
  core::Json schema = core::Json::parse(R"json({
        "type": "object",
        "properties": {
          "share_type": {"type": "string", "enum": ["smb", "nfs", "all"],
                         "description": "Type of shares to query (default: all)", "default": "all"}
        }
      })json");
  return {
      {.name = "query_shares",
       .safety = kRead,
       .description = "Query SMB and NFS shares configuration. Returns allow-listed share fields (including "
                      "hostsallow/hostsdeny and NFS maps); extra middleware keys such as auxsmbconf are omitted.",
       .schema = std::move(schema),
       .handle = handleQueryShares},
  };
}

}  // namespace tools
