/*
 * Turns the arguments of one tool call into a new SMB share in two stages. Planning checks the
 * arguments, builds the payload, looks up the appliance's host name and collects the warnings, all
 * stored in a writePlan. Execution takes that plan, makes its creating call and answers from the
 * record that comes back plus the plan's stored results. The same payload feeds the warnings, the
 * preview and the call, so what a dry run shows is what a real run would send for the same
 * arguments. Nothing is kept between calls; the plan is the one link between the stages.
 */
#include "families/sharing/smb.h"

#include <fmt/format.h>

#include "families/sharing/directory_services.h"
#include "families/sharing/shares.h"
#include "tools/members.h"
#include "tools/reply.h"
#include "tools/schema.h"

namespace tools {
namespace {

// Prose for the model that calls the tool, so no code reads it. The name limit, the forbidden
// characters and the reserved names repeat what validateShareName enforces, and the two must
// change together. Backslashes and quotes are escaped for C++: the UNC sample reads
// \\velmora\sharename once compiled.
const char* const kCreateSMBShareDescription =
    "Create an SMB (Windows/macOS file sharing) share that makes a ZFS dataset accessible over the network through "
    "SMB/CIFS.\n\n"
    "**WIZARD GUIDANCE FOR LLM:** walk the user through these steps:\n"
    "1. **Dataset selection:** ask whether to create a new dataset or use an existing one. For a new one use "
    "create_dataset first with share_type=SMB and acltype=NFSV4. For an existing one query the datasets first "
    "(query_datasets), never suggest a pool root, and use the dataset's mountpoint as the path. Never share a pool "
    "root.\n"
    "2. **Share name:** at most 80 characters; none of \\ / [ ] : | < > + = ; , * ? \"; not one of the reserved names "
    "global, printers and homes. Suggest a friendly, descriptive name.\n"
    "3. **Description:** an optional comment.\n"
    "4. **Purpose:** DEFAULT_SHARE (standard file share), TIMEMACHINE_SHARE (macOS Time Machine backups), "
    "MULTIPROTOCOL_SHARE (shared with NFS), PRIVATE_DATASETS_SHARE (a private dataset per user) or "
    "VEEAM_REPOSITORY_SHARE (Veeam backup repository). Recommend DEFAULT_SHARE unless a specific use case "
    "applies.\n"
    "5. **Access control:** read-only or read-write (default read-write); visible when browsing (default yes); "
    "restrict to IP addresses (hostsallow); hide from unauthorised users (access_based_share_enumeration).\n"
    "6. **Purpose-specific questions:** Time Machine: a backup size limit of two to three times the Mac's disk size, "
    "set as timemachine_quota in options. Multi-protocol: warn that SMB and NFS permissions interact and recommend "
    "using SMB or NFS, not both. Private datasets: separate datasets per user and access-based share "
    "enumeration.\n"
    "7. **Auditing (optional):** enable auditing and choose which groups to audit (empty means all).\n\n"
    "**RECOMMENDATIONS:**\n"
    "- Defaults: enabled=true, browsable=true, readonly=false.\n"
    "- Use access-based share enumeration for sensitive data.\n"
    "- Use hostsdeny to block unwanted networks on public shares.\n"
    "- Set a quota for Time Machine shares.\n"
    "- Use multi-protocol shares only when necessary.\n\n"
    "**SECURITY WARNINGS to show the user:**\n"
    "- A browsable share without hostsallow is visible and accessible from any network.\n"
    "- With readonly=false users can modify, delete and create files.\n"
    "- Anyone on the network can reach a share without access restrictions.\n"
    "- Configure the share permissions in the Velmora UI after creation.\n\n"
    "**BEFORE EXECUTING:**\n"
    "1. Preview with dry_run=true.\n"
    "2. Show a summary: the share name and its network path in UNC form (\\\\velmora\\sharename), the local path, "
    "the purpose and access settings, and any security warnings.\n"
    "3. Get explicit confirmation: \"Shall I create this share?\"\n"
    "4. Warn that this is a write operation that exposes data over the network.\n"
    "5. After creation remind the user to configure permissions in the Velmora UI.\n\n"
    "**DRY RUN:** dry_run=true previews what will be created without executing. Show the preview with its security "
    "warnings, then ask for confirmation.";

// The property names must match the keys buildCreateSMBSharePayload looks up, since a key it does
// not read never reaches the payload. The defaults here are informative: apart from enabled, the
// builder adds no value for an omitted argument.
core::Json createSMBShareSchema() {
  core::Json props = core::Json::object();
  props["name"] = prop("string", "Share name visible to clients (max 80 chars, case-insensitive, must be unique)");
  props["path"] = prop("string",
                       "ZFS dataset mountpoint starting with /mnt/ (e.g., /mnt/tank/shares/docs, NOT /mnt/tank). Use "
                       "'EXTERNAL' only for DFS proxy shares.");
  core::Json purpose = prop("string",
                            "Share purpose: DEFAULT_SHARE (standard), TIMEMACHINE_SHARE (macOS backups), "
                            "MULTIPROTOCOL_SHARE (SMB+NFS), PRIVATE_DATASETS_SHARE (home dirs)");
  // Every purpose the middleware knows is listed, though the description
  // recommends only the common ones.
  purpose["enum"] = {"DEFAULT_SHARE",       "LEGACY_SHARE",           "TIMEMACHINE_SHARE",
                     "MULTIPROTOCOL_SHARE", "TIME_LOCKED_SHARE",      "PRIVATE_DATASETS_SHARE",
                     "EXTERNAL_SHARE",      "VEEAM_REPOSITORY_SHARE", "FCP_SHARE"};
  // Advertised but not filled in: a call without purpose sends a payload without purpose.
  props["purpose"] = withSchemaDefault(std::move(purpose), "DEFAULT_SHARE");
  props["enabled"] = withSchemaDefault(prop("boolean", "Enable share for network access (default: true)"), true);
  props["comment"] = prop("string", "Description shown when clients list shares (optional)");
  props["readonly"] =
      withSchemaDefault(prop("boolean", "Prevent clients from creating/modifying files (default: false)"), false);
  props["browsable"] = withSchemaDefault(prop("boolean", "Show share in network browse lists (default: true)"), true);
  props["access_based_share_enumeration"] =
      withSchemaDefault(prop("boolean", "Hide share from users without filesystem ACL access (default: false)"), false);
  // Offered at the top level for the caller's convenience; the builder moves both host lists under
  // options before sending.
  props["hostsallow"] = stringListProp("IP addresses/networks allowed to access (empty = allow all)");
  props["hostsdeny"] = stringListProp("IP addresses/networks denied access (empty = deny none)");
  core::Json audit = prop("object", "Audit configuration for tracking file access");
  audit["properties"] = {{"enable", prop("boolean", "Enable audit logging")},
                         {"watch_list", stringListProp("Groups to audit (empty = audit all)")},
                         {"ignore_list", stringListProp("Groups to exclude from auditing")}};
  props["audit"] = std::move(audit);
  // Left open: which options apply depends on the purpose, and the
  // middleware checks them.
  props["options"] = prop("object", "Purpose-specific options (varies by purpose)");
  // The required pair mirrors the two presence checks that open the payload builder.
  return objectSchema(std::move(props), {"name", "path"});
}

// Only real booleans are copied; anything else is left out so the
// middleware's default applies instead of a guess.
void copyBool(core::Json& payload, const core::Json& args, const char* key) {
  // A readonly given as the string "true" or as null adds no key at all, rather than a null or
  // converted value.
  if (const core::Json* v = member(args, key); v != nullptr && v->is_boolean()) payload[key] = *v;
}

}  // namespace

// Works in three steps: presence of the required arguments, then the name and path rules, then the
// payload. Any refusal is thrown before a payload exists, and args is left untouched. Optional
// arguments that are absent or empty stay out of the result, with enabled as the exception.
core::Json buildCreateSMBSharePayload(const core::Json& args) {
  // A missing and an empty name get the same message here, so the empty-name refusal inside
  // validateShareName is not reached from this function.
  const std::optional<std::string> name = textField(args, "name");
  if (!name || name->empty()) throw core::Error("name is required");
  const std::optional<std::string> path = textField(args, "path");
  if (!path || path->empty()) throw core::Error("path is required");
  // Both are required before either is checked, so a missing path is
  // reported as missing and not hidden behind a name error.
  validateShareName(*name);
  // The returned form must be used from here on, not the argument: "/mnt/tank/a/../docs/" comes
  // back as "/mnt/tank/docs", while "EXTERNAL" comes back unchanged.
  const std::string cleaned = validateSharePath(*path);

  core::Json payload = {{"name", *name}, {"path", cleaned}};
  // An empty purpose is treated like an omitted one. Other text is forwarded as given, without a
  // check against the schema's list.
  if (const auto purpose = textField(args, "purpose"); purpose && !purpose->empty()) payload["purpose"] = *purpose;
  // Sent always, true unless the caller says otherwise, so a new share is reachable.
  payload["enabled"] = enabledOrTrue(args);
  if (const auto comment = textField(args, "comment"); comment && !comment->empty()) payload["comment"] = *comment;
  copyBool(payload, args, "readonly");
  copyBool(payload, args, "browsable");
  copyBool(payload, args, "access_based_share_enumeration");
  // Objects pass through whole; their members belong to the middleware.
  if (const core::Json* audit = mapField(args, "audit")) payload["audit"] = *audit;
  // Must come before the host lists are merged below; copied afterwards, it would overwrite them.
  if (const core::Json* options = mapField(args, "options")) payload["options"] = *options;
  // The host lists are options of the share, not top-level members; a
  // top-level list replaces the option of the same name.
  for (const char* key : {"hostsallow", "hostsdeny"}) {
    // An empty top-level list counts as not given, so a hostsallow the caller placed inside
    // options survives it.
    const core::Json* list = nonEmptyList(args, key);
    if (list == nullptr) continue;
    // Other options the caller gave are kept beside the host lists.
    if (!payload.contains("options")) payload["options"] = core::Json::object();
    // With hostsallow ["A"] beside options {"hostsallow": ["B"], "x": 1}, the payload ends up with
    // options {"hostsallow": ["A"], "x": 1}.
    payload["options"][key] = *list;
  }
  return payload;
}

// Reads the finished payload rather than the arguments, so the warnings describe what will be
// sent, including host lists given directly inside options.
std::vector<std::string> smbShareSecurityWarnings(const Env& env, const core::Json& payload) {
  std::vector<std::string> warnings;
  // The null test has to come first, since the value is dereferenced right after it.
  const core::Json* browsable = member(payload, "browsable");
  // An unset browsable counts as true: that is the share's default.
  const bool isBrowsable = browsable == nullptr || *browsable == true;
  const core::Json* options = mapField(payload, "options");
  // Looked for under options, where the payload builder put the host lists.
  const bool restricted = options != nullptr && nonEmptyList(*options, "hostsallow") != nullptr;
  // hostsdeny does not count: it blocks the listed hosts only.
  if (isBrowsable && !restricted) {
    // Needs both conditions: a share with browsable=false, or one with at least one hostsallow
    // entry, does not get this text. An empty hostsallow list is no restriction.
    warnings.emplace_back(
        "Share will be visible and accessible from any network host (browsable=true, no hostsallow restrictions)");
  }
  if (const core::Json* ro = member(payload, "readonly"); ro != nullptr && *ro == false) {
    warnings.emplace_back("Share allows read-write access");
  }
  // Appended last, so the share's own warnings lead the list.
  for (std::string& notice : checkDirectoryServiceForShareWarnings(env)) warnings.push_back(std::move(notice));
  return warnings;
}

// Argument errors surface before the host name lookup, so a refused call costs no query for it. A
// failed lookup does not stop the plan: the path then shows the placeholder, as in
// \\NAS_HOSTNAME\docs, and the note travels along with it.
writePlan planCreateSMBShare(const Env& env, const core::Json& args) {
  const core::Json payload = buildCreateSMBSharePayload(args);
  // The builder sets name unconditionally, which this lookup on a const object relies on.
  const std::string name = payload["name"].get<std::string>();
  // The appliance's own name makes the network path usable as it stands.
  const NASHostname host = lookupNASHostname(env);
  // UNC form, as Windows clients type it.
  const std::string networkPath = fmt::format("\\\\{}\\{}", host.name, name);

  // The payload is const and therefore copied into its field, so the warnings, evaluated later in
  // the same initializer, still read it whole.
  return shareCreationPlan({.tool = "create_smb_share",
                            .method = "sharing.smb.create",
                            .target = name,
                            .description = fmt::format("Create SMB share {}", name),
                            .payload = payload,
                            .exampleKey = "network_path",
                            .example = networkPath,
                            .host = host,
                            .warnings = smbShareSecurityWarnings(env, payload)},
                           "name");
}

// The arguments are ignored because the plan already holds the checked payload; reading them again
// could make the call differ from the plan.
mcp::Reply executeCreateSMBShare(const Env& env, const core::Json&, const writePlan& plan) {
  // Throws on failure, so the success reply below is built only after the record was decoded. A
  // parse error arises after the call has returned, so the share may exist even though the tool
  // reports an error.
  const core::Json share = createShare(env, plan, "SMB");
  // The example comes from the plan: the create reply does not carry the appliance's name.
  core::Json reply = {{"success", true},
                      {"id", copied(share, "id")},
                      {"name", copied(share, "name")},
                      {"path", copied(share, "path")},
                      {"enabled", copied(share, "enabled")},
                      {"network_path", copied(plan.result, "network_path")},
                      {"note", "Share is now accessible over the network. You may need to configure permissions."}};
  // Taken from the created record, not from the request, so a purpose the middleware filled in is
  // shown too.
  if (const auto purpose = textField(share, "purpose")) reply["purpose"] = *purpose;
  if (const auto comment = textField(share, "comment"); comment && !comment->empty()) reply["comment"] = *comment;
  // The plan stores this key even when the host name was found, as an empty string, which is
  // dropped here.
  if (const std::string note = textOrEmpty(plan.result, "hostname_note"); !note.empty()) reply["hostname_note"] = note;
  return mcp::Reply::Sorted(reply);
}

ToolTable smbShareTools() {
  return {
      {.name = "create_smb_share",
       .safety = kWrite,
       .description = kCreateSMBShareDescription,
       .schema = createSMBShareSchema(),
       .dryRun = "Preview what will be created without executing (default: false)",
       .plan = planCreateSMBShare,
       .execute = executeCreateSMBShare},
  };
}

}  // namespace tools
