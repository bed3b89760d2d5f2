#include "families/sharing/nfs.h"

#include <fmt/format.h>

#include <algorithm>

#include "families/sharing/directory_services.h"
#include "families/sharing/shares.h"
#include "internal/core/text.h"
#include "tools/members.h"
#include "tools/reply.h"
#include "tools/schema.h"

namespace tools {
namespace {

const char* const kCreateNFSShareDescription =
    "Create an NFS (Network File System) share for Unix/Linux file sharing that makes a ZFS dataset accessible over "
    "the network through NFS.\n\n"
    "**WIZARD GUIDANCE FOR LLM:** walk the user through these steps:\n"
    "1. **Dataset selection:** ask whether to create a new dataset or use an existing one. For a new one use "
    "create_dataset first with share_type=NFS and acltype=POSIX. For an existing one query the datasets first "
    "(query_datasets), never suggest a pool root, and use the dataset's mountpoint as the path. Never share a pool "
    "root.\n"
    "2. **Access control:** read-only or read-write (default read-write); restrict to networks in CIDR notation "
    "(networks) and to hosts, IP addresses or host names (hosts). Recommend at least one restriction.\n"
    "3. **User mapping:** ask how root access is handled: maproot_user (recommended: nobody) and maproot_group "
    "(recommended: nogroup); warn the user when they are not set. Optionally mapall_user and mapall_group map all "
    "clients to one user and group for anonymous access.\n"
    "4. **Security level:** SYS by default; KRB5, KRB5I and KRB5P need Kerberos set up. Usually skipped.\n\n"
    "**RECOMMENDATIONS:**\n"
    "- Create the dataset with share_type=NFS and acltype=POSIX.\n"
    "- Use LZ4 compression.\n"
    "- Always set maproot_user to nobody.\n"
    "- Use network or host restrictions.\n"
    "- Export shared data that should not change read-only.\n\n"
    "**SECURITY WARNINGS to show the user:**\n"
    "- A share without network or host restrictions is accessible from any network and host.\n"
    "- A share without a root mapping lets root clients act as they are mapped.\n"
    "- A read-write share without restrictions can be changed by anyone who reaches it.\n"
    "- The NFS service must be running and the firewall must allow NFS traffic (port 2049).\n\n"
    "**BEFORE EXECUTING:**\n"
    "1. Preview with dry_run=true.\n"
    "2. Show a summary: the local path, the access type, the network and host restrictions, the user mapping and any "
    "security warnings.\n"
    "3. Get explicit confirmation: \"Shall I create this NFS share?\"\n"
    "4. Warn that this is a write operation that exposes data over the network.\n"
    "5. After creation give a mount command example.\n\n"
    "**DRY RUN:** dry_run=true previews what will be created without executing. Show the preview with its security "
    "warnings, then ask for confirmation.";

core::Json createNFSShareSchema() {
  core::Json props = core::Json::object();
  props["path"] =
      prop("string", "ZFS dataset mountpoint starting with /mnt/ (e.g., /mnt/tank/shares/data, NOT /mnt/tank)");
  props["enabled"] = withSchemaDefault(prop("boolean", "Enable share for network access (default: true)"), true);
  props["comment"] = prop("string", "Description for the share (optional)");
  props["ro"] = withSchemaDefault(prop("boolean", "Read-only export (default: false for read-write)"), false);
  props["networks"] =
      stringListProp("Authorized networks in CIDR notation (e.g., ['192.168.1.0/24']). Empty = allow all networks.");
  props["hosts"] = stringListProp(
      "Authorized IP addresses or hostnames (e.g., ['192.168.1.10', 'client.example.com']). No quotes or spaces. "
      "Empty = allow all hosts.");
  props["maproot_user"] = prop("string", "Map root clients to this user (recommended: 'nobody' for security)");
  props["maproot_group"] = prop("string", "Map root clients to this group (recommended: 'nogroup' for security)");
  props["mapall_user"] = prop("string", "Map all clients to this user (optional, for anonymous access)");
  props["mapall_group"] = prop("string", "Map all client groups to this group (optional, for anonymous access)");
  core::Json security = prop("array", "Security mechanisms: ['SYS'] (default), ['KRB5'], ['KRB5I'], ['KRB5P']");
  // The enum lets the client refuse an unknown mechanism before the
  // middleware does.
  security["items"] = {{"type", "string"}, {"enum", {"SYS", "KRB5", "KRB5I", "KRB5P"}}};
  props["security"] = std::move(security);
  return objectSchema(std::move(props), {"path"});
}

// Checks every text entry of the list with rule; the first failure names
// the entry.
template <class Rule>
void checkEntries(const core::Json& list, Rule rule, std::string_view what) {
  for (const core::Json& entry : list) {
    // Non-string entries are left to the middleware's own type check.
    if (!entry.is_string()) continue;
    const std::string& text = entry.get_ref<const std::string&>();
    try {
      rule(text);
    } catch (const core::Error& e) {
      throw core::Wrap(fmt::format("invalid {} '{}'", what, text), e);
    }
  }
}

// Bytes that no POSIX shell gives a meaning of its own anywhere in a word.
bool shellLiteral(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
         c == '_' || c == '-' || c == ':' || c == '@' || c == '%' || c == '+' || c == ',';
}

}  // namespace

// Only the shape is checked here; the address and the mask's range are
// left to the middleware.
void validateCIDR(std::string_view cidr) {
  if (cidr.empty()) throw core::Error("CIDR cannot be empty");
  const size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) {
    throw core::Error("CIDR must be in format 'network/mask' (e.g., 192.168.1.0/24)");
  }
  // A second slash would otherwise be taken into the mask and reported
  // as a non-number, which hides the real mistake.
  if (cidr.find('/', slash + 1) != std::string_view::npos) throw core::Error("CIDR must be in format 'network/mask'");
  const std::string_view mask = cidr.substr(slash + 1);
  if (mask.empty() || !std::all_of(mask.begin(), mask.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw core::Error("CIDR mask must be a number (e.g., /24)");
  }
}

void validateNFSHost(std::string_view host) {
  if (host.empty()) throw core::Error("host cannot be empty");
  // Hosts end up in a whitespace-separated export line, where a blank or a
  // quote would split or break the entry.
  if (host.find_first_of("\"' ") != std::string_view::npos) throw core::Error("host cannot contain quotes or spaces");
}

core::Json buildCreateNFSSharePayload(const core::Json& args) {
  const std::optional<std::string> path = textField(args, "path");
  if (!path || path->empty()) throw core::Error("path is required");
  // The cleaned form is what gets exported, so a ".." cannot take the share
  // out of the pool the path names.
  const std::string cleaned = validateSharePath(*path);

  core::Json payload = {{"path", cleaned}};
  // Sent always, true unless the caller says otherwise, so a new share is reachable.
  payload["enabled"] = enabledOrTrue(args);
  if (const auto comment = textField(args, "comment"); comment && !comment->empty()) payload["comment"] = *comment;
  // Optional fields are sent only when set, so the middleware's defaults apply.
  if (const core::Json* ro = member(args, "ro"); ro != nullptr && ro->is_boolean()) payload["ro"] = *ro;
  // An empty list means "no restriction"; it is left out rather than sent.
  if (const core::Json* networks = nonEmptyList(args, "networks")) {
    checkEntries(*networks, validateCIDR, "network CIDR");
    payload["networks"] = *networks;
  }
  if (const core::Json* hosts = nonEmptyList(args, "hosts")) {
    checkEntries(*hosts, validateNFSHost, "host");
    payload["hosts"] = *hosts;
  }
  for (const char* key : {"maproot_user", "maproot_group", "mapall_user", "mapall_group"}) {
    if (const auto v = textField(args, key); v && !v->empty()) payload[key] = *v;
  }
  // The schema's enum names the allowed mechanisms; the middleware refuses others.
  if (const core::Json* security = nonEmptyList(args, "security")) payload["security"] = *security;
  return payload;
}

// Names that resolve to id 0 on the appliance; wheel counts only as a group.
bool nfsRootIDName(std::string_view name, bool group) {
  const std::string lower = core::ToLower(name);
  return lower == "root" || (group && lower == "wheel");
}

// Root names are shown as their ids so the warning makes the risk plain.
std::string nfsMappedAccount(std::string_view user, std::string_view group) {
  std::string out;
  if (!user.empty()) out = nfsRootIDName(user, false) ? "uid 0" : std::string(user);
  if (!group.empty()) {
    if (!out.empty()) out += " / ";
    out += nfsRootIDName(group, true) ? "gid 0" : std::string(group);
  }
  return out;
}

std::string nfsRootMappingWarning(const core::Json& payload) {
  const std::string mapallUser = textOrEmpty(payload, "mapall_user");
  const std::string mapallGroup = textOrEmpty(payload, "mapall_group");
  const std::string maprootUser = textOrEmpty(payload, "maproot_user");
  const std::string maprootGroup = textOrEmpty(payload, "maproot_group");
  // mapall overrides maproot on the export, so it is reported first and alone.
  if (!mapallUser.empty() || !mapallGroup.empty()) {
    std::string line =
        fmt::format("All client users are mapped to {} (all_squash)", nfsMappedAccount(mapallUser, mapallGroup));
    if (nfsRootIDName(mapallUser, false)) line += ", so every client has root file access";
    return line;
  }
  // Mapping root to root is the same as turning squashing off.
  if (nfsRootIDName(maprootUser, false) && nfsRootIDName(maprootGroup, true)) {
    return "maproot maps root clients to local root (no_root_squash); root clients will have root access";
  }
  if (maprootUser.empty() && maprootGroup.empty()) return "Root clients are squashed to nobody (root_squash)";
  std::string line =
      fmt::format("Root clients are mapped to {} (root_squash)", nfsMappedAccount(maprootUser, maprootGroup));
  if (nfsRootIDName(maprootUser, false)) line += ", so they keep root file access";
  return line;
}

std::vector<std::string> nfsShareSecurityWarnings(const Env& env, const core::Json& payload) {
  std::vector<std::string> warnings;
  // Either list alone restricts the export; only both absent leaves it open.
  if (!payload.contains("networks") && !payload.contains("hosts")) {
    warnings.emplace_back("Share will be accessible from any network/host (no network or host restrictions)");
  }
  // Absent counts as read-write here: the export's default is read-write.
  if (!isTrue(payload, "ro")) warnings.emplace_back("Share allows read-write access");
  warnings.push_back(nfsRootMappingWarning(payload));
  // A share made while a directory service runs is often meant for its accounts.
  for (std::string& notice : checkDirectoryServiceForShareWarnings(env)) warnings.push_back(std::move(notice));
  return warnings;
}

std::string shellQuoted(std::string_view text) {
  if (!text.empty() &&
      std::all_of(text.begin(), text.end(), [](char c) { return shellLiteral(static_cast<unsigned char>(c)); })) {
    // Plain words stay bare so the usual example reads as one would type it.
    return std::string(text);
  }
  // Inside single quotes nothing is special but the quote itself, which is
  // closed, escaped and reopened.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string nfsMountExample(std::string_view host, std::string_view path) {
  // The example is meant to be pasted into a shell: a path or host holding
  // ; $ ` | & or a blank must stay one word and run nothing.
  return fmt::format("mount -t nfs {}:{} /mnt/point", shellQuoted(host), shellQuoted(path));
}

writePlan planCreateNFSShare(const Env& env, const core::Json& args) {
  const core::Json payload = buildCreateNFSSharePayload(args);
  const std::string path = payload["path"].get<std::string>();
  // The appliance's own name makes the mount example usable as it stands.
  const NASHostname host = lookupNASHostname(env);
  const std::string mount = nfsMountExample(host.name, path);

  return shareCreationPlan({.tool = "create_nfs_share",
                            .method = "sharing.nfs.create",
                            .target = path,
                            .description = fmt::format("Create NFS share at {}", path),
                            .payload = payload,
                            .exampleKey = "mount_example",
                            .example = mount,
                            .host = host,
                            .warnings = nfsShareSecurityWarnings(env, payload)},
                           "path");
}

mcp::Reply executeCreateNFSShare(const Env& env, const core::Json&, const writePlan& plan) {
  // The reply echoes what the middleware stored, not what was asked for,
  // since it may normalise the path or fill in defaults.
  const core::Json share = createShare(env, plan, "NFS");
  // The example comes from the plan: the create reply does not carry the appliance's name.
  core::Json reply = {{"success", true},
                      {"id", copied(share, "id")},
                      {"path", copied(share, "path")},
                      {"enabled", copied(share, "enabled")},
                      {"mount_example", copied(plan.result, "mount_example")},
                      {"note",
                       "NFS share is now accessible. Ensure NFS service is running and firewall allows NFS "
                       "traffic."}};
  if (const auto comment = textField(share, "comment"); comment && !comment->empty()) reply["comment"] = *comment;
  if (const core::Json* ro = member(share, "ro"); ro != nullptr && ro->is_boolean()) reply["read_only"] = *ro;
  if (const std::string note = textOrEmpty(plan.result, "hostname_note"); !note.empty()) reply["hostname_note"] = note;
  return mcp::Reply::Sorted(reply);
}

ToolTable nfsShareTools() {
  return {
      {.name = "create_nfs_share",
       .safety = kWrite,
       .description = kCreateNFSShareDescription,
       .schema = createNFSShareSchema(),
       .dryRun = "Preview what will be created without executing (default: false)",
       .plan = planCreateNFSShare,
       .execute = executeCreateNFSShare},
  };
}

}  // namespace tools
