#include "families/apps/install.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <chrono>

#include "families/apps/apps.h"
#include "families/apps/catalog.h"
#include "families/apps/hostpath.h"
#include "families/common/kept_values.h"
#include "internal/core/text.h"
#include "redact/redact.h"
#include "tools/jobs.h"
#include "tools/members.h"
#include "tools/reply.h"
#include "tools/schema.h"

namespace tools {
namespace {

// Image pulls on a slow link can take most of this.
constexpr std::chrono::hours kInstallTaskTTL{1};
// The instance name becomes a container and dataset name on the
// appliance, which limits its length and characters.
constexpr size_t kMaxAppNameBytes = 40;
// Lower-case letters, digits and inner hyphens, as in a DNS label.
constexpr const char* kAppNamePattern = "^[a-z]([-a-z0-9]*[a-z0-9])?$";

// Application instance names; compiled once, only read afterwards.
const RE2& appNamePattern() {
  static const RE2 pattern(kAppNamePattern);
  return pattern;
}

const char* const kInstallDescription =
    R"(Install a Velmora application from the catalog using schema-driven configuration.

**WARNING: every app is complex.** Current schemas (may vary) have six configuration groups: App Configuration (time zone and app settings), User and Group Configuration (run-as IDs), Network Configuration (ports), Storage Configuration (volumes and datasets), Labels Configuration, Resources Configuration (CPU, memory, GPU).

## Section-by-section wizard
1. **Get the schema**: call get_app_catalog_details; iterate over ALL its groups (group_count, questions_by_group). Take run-as and resource defaults from its 'defaults' object only when the schema has them.
2. **Common patterns per group**: TZ is an enum of time zones (recommend "Etc/UTC" or the user's zone); run_as has user and group; network ports have bind_mode ("published", "exposed" or empty), port_number and host_ips; storage is ALWAYS host-path entries {"type": "host_path", "host_path_config": {"path": "/mnt/<pool>/apps/<appname>/<volume>", "acl_enable": false}}, never zq_volume entries; labels are a list of key and value pairs; resources hold CPU and memory limits and GPUs.
3. **Plan storage**: find the storage variables in the storage group, call query_pools, propose datasets named <pool>/apps/<appname>/<volume> and present the plan to the user.
4. **Create datasets**: create each permanent dataset with create_dataset (type FILESYSTEM, share type APPS, compression LZ4, optional quota; suggested quotas 10 GB for config, 50 GB for cache, 1 TB or more for data).
5. **Build each group's values**, for example {"TZ": "Etc/UTC"}, {"run_as": {"user": 568, "group": 568}}, {"network": {"web_port": {"bind_mode": "published", "port_number": 8096, "host_ips": []}}}, {"storage": {"config": {"type": "host_path", "host_path_config": {"path": "/mnt/tank/apps/mediaserver/config", "acl_enable": false}}}}, {"labels": []}, {"resources": {"limits": {"cpus": 2, "memory": 4096}}}.
6. **Assemble** one values object from all groups.
7. **Validate**: host-path storage only, paths under /mnt/, all groups present, ports 1 to 65535, user and group IDs of 0 or more.
8. **Preview** with dry_run=true and review the datasets, the configuration and the warnings.
9. **Install** with dry_run=false; the reply has a task_id to follow with tasks_get.
The examples follow a media-server app of the community train on a pool named tank.

## Safety rules
- ALWAYS create datasets before installation.
- ALWAYS validate paths start with /mnt/.
- ALWAYS use type host_path for storage; NEVER zq_volume.
- ALWAYS preview with dry_run first.

## Error recovery
- Missing datasets: create them with create_dataset, then retry.
- zq_volume storage: convert it to host_path entries.
- Invalid structure in a section: rebuild that section from the schema.
- Read the error message: it names the exact location.)";

struct TrainChoice {
  std::string train;
  std::string note;
};

TrainChoice catalogTrainForInstall(const core::Context& ctx, velmora::Caller& client, const std::string& app,
                                   const core::Json& args) {
  // A train the caller names is used as given; the schema call then says
  // if the app is not in it.
  if (std::string train = textOrEmpty(args, "train"); !train.empty()) return {train, ""};
  const CatalogTrain found = resolveCatalogTrain(ctx, client, app);
  // No train list: the look-up itself failed and stable is a guess.
  if (found.trains.empty() && found.train == "stable") {
    // The guess is reported so a failure in the wrong train can be understood.
    return {found.train, "Catalog train lookup failed; assuming the stable train."};
  }
  return {found.train, ""};
}

}  // namespace

void validateAppName(const std::string& name) {
  if (name.empty() || name.size() > kMaxAppNameBytes) {
    throw core::Error(fmt::format("app name must be 1-40 characters, got {}", name.size()));
  }
  // Full match, so a valid prefix followed by anything else is refused.
  if (!RE2::FullMatch(name, appNamePattern())) {
    throw core::Error(
        "app name must be lowercase, start with letter, and contain only letters/numbers/hyphens (no "
        "leading/trailing hyphens)");
  }
}

core::Json maskInstallAppArgs(const core::Json& args) {
  // The stored arguments are redacted like replies, so a task record never
  // holds the install's passwords.
  if (args.is_null()) return nullptr;
  core::Json masked = redact::Value(args);
  return masked.is_object() ? masked : core::Json::object();
}

namespace {

core::Json installAppSchema() {
  core::Json props = {
      {"app_name", prop("string",
                        "Unique app instance name (lowercase, alphanumeric, hyphens, 1-40 chars). Pattern: "
                        "^[a-z]([-a-z0-9]*[a-z0-9])?$")},
      {"catalog_app", prop("string", "Catalog app name (from search results)")},
      {"train", prop("string",
                     "Catalog train (optional). When omitted, the train that has the catalog app is looked up; if "
                     "several do, stable is preferred, then enterprise, then community. The response reports the "
                     "train used.")},
      {"version", prop("string", "App version (default: latest)")},
      {"values", prop("object",
                      "Complete app configuration assembled from schema groups. Includes TZ, run_as, network, storage "
                      "(host_path only), labels, and resources. Build this by iterating through schema groups from "
                      "get_app_catalog_details.")}};
  props["app_name"]["pattern"] = kAppNamePattern;
  props["train"]["enum"] = {"stable", "enterprise", "community"};
  props["version"]["default"] = "latest";
  return objectSchema(std::move(props), {"app_name", "catalog_app", "values"});
}

}  // namespace

writePlan planInstallApp(const Env& env, const core::Json& args) {
  const std::string name = requiredAppName(args);
  const std::string app = textOrEmpty(args, "catalog_app");
  if (app.empty()) throw core::Error("catalog_app is required");
  const TrainChoice train = catalogTrainForInstall(env.ctx, env.caller, app, args);
  try {
    validateAppName(name);
  } catch (const core::Error& e) {
    throw core::Error("invalid app_name: " + e.message());
  }
  const core::Json* values = mapField(args, "values");
  if (values == nullptr) {
    throw core::Error(
        "values parameter is required. Use get_app_catalog_details to see the schema and build the configuration");
  }
  // Values copied from a redacted reply would install the marker text as a
  // password.
  if (const std::optional<kept::ValuePath> marker = kept::findRedactionMarker(*values)) {
    throw core::Error(fmt::format(
        "values.{} is or contains the redaction marker {}; install_app has no stored value to keep, so the marker "
        "would be installed as the real value. Send the real value instead",
        marker->String(), redact::kRedacted));
  }
  const std::string requested = textOrEmpty(args, "version");
  const std::string version = requested.empty() ? "latest" : requested;
  // Storage is checked against the schema of the version to be installed.
  const core::Json schema = fetchCatalogAppSchema(env, app, train.train, version);
  HostPathCheck storage;
  try {
    storage = checkAppHostPathStorage(env.ctx, env.caller, &schema, values);
  } catch (const core::Error& e) {
    throw core::Error("storage validation failed: " + e.message());
  }
  // Refused at plan time: an app installed on a missing dataset fails to
  // start, and the caller can create the datasets first.
  if (!storage.missing.empty()) throw datasetsMustExistError(storage.missing, "installation");

  std::string raw;
  try {
    raw = env.caller.Call(
        env.ctx, "app.query",
        core::Json::array({core::Json::array({core::Json::array({"name", "=", name})}), core::Json::object()}));
  } catch (const core::Error& e) {
    throw core::Wrap("failed to check existing app instance", e);
  }
  core::Json rows;
  try {
    rows = core::Parse(raw);
  } catch (const core::Error& e) {
    throw core::Wrap("failed to parse installed apps", e);
  }
  // A null result is no match, as an empty list is.
  if (!rows.is_null() && !rows.is_array()) {
    throw core::Error(fmt::format("failed to parse installed apps: expected a list, got {}", kindName(rows)));
  }
  for (const core::Json& row : rows.is_array() ? rows : core::Json::array()) {
    // Checked here so the preview fails too, not only the job later.
    if (textOrEmpty(row, "name") == name || textOrEmpty(row, "id") == name) {
      throw core::Error(fmt::format("app instance {} already exists", core::Quote(name)));
    }
  }

  // The version the catalog will install, for the preview only; a failed
  // look-up is not reported.
  std::string resolved = version;
  try {
    const core::Json details = decodeObject(
        env.caller.Call(env.ctx, "catalog.get_app_details", core::Json::array({app, {{"train", train.train}}})));
    if (version == "latest") {
      if (const std::optional<std::string> latest = textField(details, "latest_version")) resolved = *latest;
    }
  } catch (const core::Error&) {
  }
  const std::string shownVersion = resolved.empty() ? "unknown" : resolved;

  const core::Json params = {
      {"app_name", name}, {"catalog_app", app}, {"train", train.train}, {"version", version}, {"values", *values}};
  writePlan plan;
  plan.tool = "install_app";
  plan.method = "app.create";
  // app.create takes one data object rather than positional arguments.
  plan.callParams = {params};
  plan.paramNames = {"data"};
  plan.targetName = name;
  plan.currentState = {{"app_exists", false},
                       {"storage_paths", storage.paths},
                       {"version", version},
                       {"resolved_version", shownVersion},
                       {"values", *values}};
  core::Json details = params;
  details["storage_paths"] = storage.paths;
  if (!train.note.empty()) {
    plan.currentState["train_note"] = train.note;
    details["train_note"] = train.note;
  }
  plan.actions = std::vector<PlannedAction>{
      {1, fmt::format("Install {} app version {}", app, shownVersion), "create", "app.create", details}};
  plan.warnings = {"App will use host-path volumes (not zq-volumes) as configured."};
  Requirements requirements;
  requirements.conditions = {"All datasets must exist and be mounted", "Sufficient disk space in target pool",
                             "No existing app with the same instance name"};
  plan.requirements = requirements;
  plan.estimatedTime = EstimatedTime{30, 300, "Time varies based on container image size and network speed"};
  // The reply repeats what was confirmed, train note included.
  plan.result = {{"app_name", name},
                 {"catalog_app", app},
                 {"train", train.train},
                 {"version", version},
                 {"train_note", train.note}};
  return plan;
}

mcp::Reply executeInstallApp(const Env& env, const core::Json& args, const writePlan& plan) {
  // The task keeps the arguments without the secrets of the values.
  const StartedJob job = startJob(env, maskInstallAppArgs(args), plan);
  core::Json reply = job.members();
  for (const char* key : {"app_name", "catalog_app", "train", "version"}) reply[key] = copied(plan.result, key);
  if (const std::string note = textOrEmpty(plan.result, "train_note"); !note.empty()) reply["train_note"] = note;
  reply["message"] = "Installation started. Track progress with tasks_get using task_id: " + job.task->taskId;
  return mcp::Reply::Sorted(reply);
}

ToolTable installAppTools() {
  return {
      {.name = "install_app",
       .safety = kWrite,
       .description = kInstallDescription,
       .schema = installAppSchema(),
       .dryRun = "Preview installation without executing (default: false)",
       .plan = planInstallApp,
       .execute = executeInstallApp,
       .job = appJobFacts("app.create", kInstallTaskTTL, "failed to install app")},
  };
}

}  // namespace tools
