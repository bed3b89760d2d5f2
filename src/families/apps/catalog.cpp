#include "families/apps/catalog.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <string_view>

#include "internal/core/text.h"
#include "tasks/jobsummary.h"
#include "tools/capped_list.h"
#include "tools/members.h"
#include "tools/reply.h"
#include "tools/schema.h"
#include "velmora/errors.h"

namespace tools {
namespace {

// Enough results to choose from without flooding the reply.
constexpr int64_t kDefaultSearchLimit = 20;
// A README can run to many kilobytes; the preview only has to show what
// the app is.
constexpr size_t kReadmePreviewBytes = 1000;
// Longer choice lists (time zones, locales) are summarized instead.
constexpr size_t kMaxEnumShown = 10;

// The order in which a train is preferred when an app is in several.
const std::array<std::string_view, 3> kCatalogTrainOrder = {"stable", "enterprise", "community"};
// Volume names that READMEs commonly describe; used only as hints.
const std::array<std::string_view, 13> kReadmeStorageKeywords = {"config",   "data",     "media",    "backups", "logs",
                                                                 "database", "postgres", "mysql",    "redis",   "cache",
                                                                 "temp",     "uploads",  "downloads"};

const char* const kCatalogDetailsDescription =
    "Get detailed information about one catalog application: its README, screenshots, version information, storage "
    "volume hints and its configuration schema (groups and questions, with each question's defaults). When the "
    "schema defines a run-as user and group or resource limits, their defaults come in a 'defaults' object that "
    "keeps the schema's own nesting (such as defaults.resources.limits.cpus and defaults.resources.limits.memory); "
    "it is left out when the schema has none. Use the same keys in the install_app values. When the schema has "
    "run_as_custom_user, the run-as defaults apply only when that flag is on and are left out when its default is "
    "false; enable_resource_limits does the same for the resources.limits defaults. Before install_app: review "
    "every group of the schema; call query_pools and ask which pool to use when there is more than one (use the "
    "only pool otherwise); create the datasets with create_dataset; set every storage volume to type host_path "
    "under /mnt/<pool>/...; and use the schema's defaults for run-as and resources when they are present. The "
    "result describes the application and its schema and gives no client-specific instructions.";

int trainRank(std::string_view train) {
  const auto it = std::find(kCatalogTrainOrder.begin(), kCatalogTrainOrder.end(), train);
  return static_cast<int>(it - kCatalogTrainOrder.begin());  // 3 for every other train
}

void sortTrains(std::vector<std::string>& trains) {
  std::sort(trains.begin(), trains.end(), [](const std::string& a, const std::string& b) {
    const int ra = trainRank(a), rb = trainRank(b);
    // Unknown trains sort after the known ones, by name, so the order is stable.
    return ra != rb ? ra < rb : a < b;
  });
}

// The members of an app.available row that a search shows or checks.
constexpr std::array<std::string_view, 7> kCatalogSearchFields = {
    "categories", "description", "installed", "latest_version", "name", "title", "train"};

// The search result entry of an app.available row (an object).
core::Json appSearchEntry(const core::Json& row) {
  // version is the catalog's latest: the one an install would get.
  core::Json entry = {{"name", copied(row, "name")},
                      {"title", copied(row, "title")},
                      {"description", copied(row, "description")},
                      {"train", copied(row, "train")},
                      {"installed", copied(row, "installed")},
                      {"version", copied(row, "latest_version")}};
  if (const core::Json* categories = member(row, "categories"); categories != nullptr && categories->is_array()) {
    entry["categories"] = *categories;
  }
  return entry;
}

// The first object question of the schema whose variable is one of names.
const core::Json* schemaQuestionByVariable(const core::Json& schema, std::initializer_list<std::string_view> names) {
  const core::Json* questions = member(schema, "questions");
  if (questions == nullptr || !questions->is_array()) return nullptr;
  for (const core::Json& q : *questions) {
    if (!q.is_object()) continue;
    const std::string variable = textOrEmpty(q, "variable");
    if (std::find(names.begin(), names.end(), variable) != names.end()) return &q;
  }
  return nullptr;
}

// The default of a question's schema when it is a boolean.
std::optional<bool> schemaQuestionBoolDefault(const core::Json* question) {
  if (question == nullptr) return std::nullopt;
  const core::Json* schema = mapField(*question, "schema");
  const core::Json* def = schema != nullptr ? member(*schema, "default") : nullptr;
  if (def == nullptr || !def->is_boolean()) return std::nullopt;
  return def->get<bool>();
}

// Depth first: the node or a nested attribute named name whose default is
// not null.
// A null default means "unset", so the search goes on past it.
const core::Json* findSchemaAttrDefault(const core::Json& node, std::string_view name) {
  const core::Json* schema = mapField(node, "schema");
  if (schema == nullptr) return nullptr;
  if (textOrEmpty(node, "variable") == name) {
    if (const core::Json* def = member(*schema, "default"); def != nullptr && !def->is_null()) return def;
  }
  const core::Json* attrs = member(*schema, "attrs");
  if (attrs == nullptr || !attrs->is_array()) return nullptr;
  for (const core::Json& attr : *attrs) {
    if (!attr.is_object()) continue;
    if (const core::Json* found = findSchemaAttrDefault(attr, name)) return found;
  }
  return nullptr;
}

std::optional<bool> schemaBoolAttrDefault(const core::Json& node, std::string_view name) {
  const core::Json* found = findSchemaAttrDefault(node, name);
  if (found == nullptr || !found->is_boolean()) return std::nullopt;
  return found->get<bool>();
}

// Integers as integers, floating numbers as doubles, a number text as the
// integer or double it reads as; anything else is not numeric.
std::optional<core::Json> asNumericDefault(const core::Json& value) {
  if (value.is_number_integer() || value.is_number_unsigned()) return value;
  if (value.is_number_float()) return value;
  if (core::IsRawNumber(value)) {
    const std::string text = core::RawNumberText(value);
    int64_t i = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
    // Whole numbers stay integers so ids such as a run-as user keep their form.
    if (ec == std::errc() && end == text.data() + text.size()) return core::Json(i);
    if (const std::optional<double> d = core::NumberValue(value)) return core::Json(*d);
  }
  return std::nullopt;
}

std::optional<core::Json> schemaNumericAttrDefault(const core::Json& node, std::string_view name) {
  const core::Json* found = findSchemaAttrDefault(node, name);
  return found != nullptr ? asNumericDefault(*found) : std::nullopt;
}

// On unless a flag question, or an attribute of resources, says off.
bool schemaFlagEnabled(const core::Json& schema, std::initializer_list<std::string_view> names) {
  // Schemas put the flag either at the top level or inside resources.
  if (const std::optional<bool> flag = schemaQuestionBoolDefault(schemaQuestionByVariable(schema, names))) return *flag;
  if (const core::Json* resources = schemaQuestionByVariable(schema, {"resources"})) {
    for (std::string_view name : names) {
      if (const std::optional<bool> b = schemaBoolAttrDefault(*resources, name)) return *b;
    }
  }
  return true;
}

// The numeric defaults under a question, nested as its attributes are.
core::Json extractNestedNumericDefaults(const core::Json& question) {
  core::Json out = core::Json::object();
  const core::Json* schema = mapField(question, "schema");
  const core::Json* attrs = schema != nullptr ? member(*schema, "attrs") : nullptr;
  if (attrs == nullptr || !attrs->is_array()) return out;
  for (const core::Json& attr : *attrs) {
    const std::string variable = textOrEmpty(attr, "variable");
    if (!attr.is_object() || variable.empty()) continue;
    // A nested group wins over its own default, so limits keep their nesting.
    if (core::Json nested = extractNestedNumericDefaults(attr); !nested.empty()) {
      out[variable] = std::move(nested);
      continue;
    }
    const core::Json* attrSchema = mapField(attr, "schema");
    const core::Json* def = attrSchema != nullptr ? member(*attrSchema, "default") : nullptr;
    if (def == nullptr) continue;
    if (std::optional<core::Json> n = asNumericDefault(*def)) out[variable] = std::move(*n);
  }
  return out;
}

core::Json formatAppDetails(const core::Json& details, const std::string& train, const std::vector<std::string>& trains,
                            const std::vector<std::string>& hints, const std::optional<core::Json>& schema) {
  core::Json out = {{"name", copied(details, "name")},
                    {"title", copied(details, "title")},
                    {"description", copied(details, "description")},
                    {"latest_version", copied(details, "latest_version")},
                    {"categories", copied(details, "categories")},
                    {"maintainers", copied(details, "maintainers")},
                    {"train", train}};
  // Only when there is a choice does the reply say which train it shows.
  if (trains.size() > 1) {
    out["available_trains"] = trains;
    out["train_note"] =
        fmt::format("App is in several catalog trains; showing the {} train. Pass train to see another.", train);
  }
  out["storage_hints"] = {
      {"detected_volumes", hints},
      {"recommendation", hints.empty()
                             ? "Default: Create /mnt/<pool>/apps/<appname>/data for general storage"
                             : "Create datasets following pattern: /mnt/<pool>/apps/<appname>/<volume_name>"}};
  if (schema) {
    out["schema"] = formatSchemaForWizard(*schema);
    if (core::Json defaults = extractSchemaDefaults(*schema); !defaults.is_null())
      out["defaults"] = std::move(defaults);
  }
  // Truncation keeps whole characters, so the preview stays valid UTF-8.
  if (const std::string readme = textOrEmpty(details, "app_readme"); !readme.empty()) {
    out["readme_preview"] = readme.size() <= kReadmePreviewBytes
                                ? readme
                                : tasks::TruncateText(readme, kReadmePreviewBytes).text + "... (truncated)";
  }
  return out;
}

}  // namespace

namespace {

core::Json searchAppCatalogSchema() {
  core::Json props = {
      {"query", prop("string",
                     "Search query (case-insensitive literal substring match on the app name, not a regular "
                     "expression)")},
      {"train", prop("string", "Filter by catalog train (default: all trains). Each result includes its train.")},
      {"category", prop("string",
                        "Filter by exact category name (the app's categories list must include this value, e.g. "
                        "'media', 'productivity', 'database')")},
      {"limit", prop("integer", "Maximum results to return (default: 20)")}};
  props["train"]["enum"] = {"stable", "enterprise", "community", "all"};
  props["train"]["default"] = "all";
  props["limit"]["default"] = kDefaultSearchLimit;
  // Fewer than one result is never a useful search; it is refused below too.
  props["limit"]["minimum"] = 1;
  return objectSchema(std::move(props));
}

core::Json appCatalogDetailsSchema() {
  core::Json props = {
      {"app_name", prop("string", "App name from catalog (from search results)")},
      {"train", prop("string",
                     "Catalog train (optional). When omitted, the train that has the app is looked up in the "
                     "catalog; if several do, stable is preferred, then enterprise, then community. The response "
                     "reports the train used.")}};
  props["train"]["enum"] = {"stable", "enterprise", "community"};
  return objectSchema(std::move(props), {"app_name"});
}

}  // namespace

mcp::Reply handleSearchAppCatalog(const Env& env, const core::Json& args) {
  const std::string query = textOrEmpty(args, "query");
  const std::string category = textOrEmpty(args, "category");
  std::string train = textOrEmpty(args, "train");
  if (train.empty()) train = "all";
  const core::Json* limitArg = member(args, "limit");
  const int64_t limit =
      // A limit that is not a number is ignored, as an absent one is.
      limitArg != nullptr && core::IsNumber(*limitArg) ? truncatedInt(*limitArg).value_or(0) : kDefaultSearchLimit;
  if (limit < 1) throw core::Error("limit must be at least 1; nothing was executed");

  core::Json filters = core::Json::array();
  // "Crin" is a case-insensitive substring match, so the query is never read
  // as a pattern.
  if (!query.empty()) filters.push_back(core::Json::array({"name", "Crin", query}));
  // "rin" matches a member of the categories list exactly.
  if (!category.empty()) filters.push_back(core::Json::array({"categories", "rin", category}));
  if (train != "all") filters.push_back(core::Json::array({"train", "=", train}));
  std::string raw;
  try {
    raw = env.caller.Call(env.ctx, "app.available", core::Json::array({filters, {{"limit", limit}}}));
  } catch (const core::Error& e) {
    throw core::Wrap("failed to search app catalog", e);
  }
  core::Json result;
  try {
    result = core::ParseKeeping(raw, kCatalogSearchFields);
  } catch (const core::Error& e) {
    throw core::Wrap("failed to parse search results", e);
  }
  std::string().swap(raw);
  // A reply that is not a list is a middleware fault, not an empty catalog.
  if (!result.is_array()) {
    throw core::Error(fmt::format("failed to parse search results: expected a list, got {}", kindName(result)));
  }
  bool found = false;
  int64_t count = 0;
  CappedList apps;
  for (const core::Json& row : result) {
    // The middleware's train filter is checked again, exactly.
    if (train != "all" && (!row.is_object() || textOrEmpty(row, "train") != train)) continue;
    found = true;
    // Rows that are not objects carry nothing to show.
    if (!row.is_object()) continue;
    ++count;
    if (apps.open()) apps.add(appSearchEntry(row));
  }
  if (!found) return "No apps found matching the search criteria.";
  // apps is null without an object row.
  return mcp::Reply::Sorted(
      {{"apps", count > 0 ? apps.take() : core::Json()},
       {"count", count},
       {"note", "Use get_app_catalog_details to view detailed information about a specific app"}});
}

CatalogTrain resolveCatalogTrain(const core::Context& ctx, velmora::Caller& client, const std::string& name) {
  std::vector<core::Json> rows;
  try {
    rows = decodeObjectList(client.Call(
        ctx, "app.available",
        core::Json::array({core::Json::array({core::Json::array({"name", "=", name})}), core::Json::object()})));
  } catch (const core::Error&) {
    // The details call then names the train it tried.
    return {"stable", {}};
  }
  std::vector<std::string> trains;
  for (const core::Json& row : rows) {
    const std::string train = textOrEmpty(row, "train");
    // Rows can repeat a train; each is listed once.
    if (!train.empty() && std::find(trains.begin(), trains.end(), train) == trains.end()) trains.push_back(train);
  }
  // No train has the app: say so now rather than let the details call fail
  // with a bare not-found.
  if (trains.empty()) {
    throw core::Error(fmt::format(
        "app {} was not found in any catalog train; use search_app_catalog to find available apps", core::Quote(name)));
  }
  sortTrains(trains);
  return {trains.front(), trains};
}

core::Json extractAppSchemaVersion(const core::Json& details, const std::string& version) {
  std::string wanted = version;
  // "latest" is an alias; versions are keyed by their real number.
  if (wanted.empty() || wanted == "latest") {
    if (const std::optional<std::string> latest = textField(details, "latest_version")) wanted = *latest;
  }
  const core::Json* versions = mapField(details, "versions");
  if (versions == nullptr) throw core::Error("app details have no versions/schema");
  const core::Json* entry = mapField(*versions, wanted);
  if (entry == nullptr) throw core::Error(fmt::format("app schema for version {} not found", core::Quote(wanted)));
  const core::Json* schema = mapField(*entry, "schema");
  if (schema == nullptr) throw core::Error("app version has no schema");
  return *schema;
}

std::vector<std::string> parseAppREADMEForStorageHints(const std::string& readme) {
  const std::string lower = core::ToLower(readme);
  std::vector<std::string> hints;
  for (std::string_view keyword : kReadmeStorageKeywords) {
    const std::string k(keyword);
    // One hint per keyword, however many phrasings mention it.
    for (const char* suffix : {" volume", " storage", " path", " directory"}) {
      if (lower.find(k + suffix) != std::string::npos) {
        hints.push_back(k);
        break;
      }
    }
  }
  return hints;
}

core::Json summarizeQuestion(const core::Json& question) {
  core::Json out = core::Json::object();
  for (const char* key : {"variable", "label", "description"}) {
    if (const std::optional<std::string> text = textField(question, key)) out[key] = *text;
  }
  const core::Json* schema = mapField(question, "schema");
  if (schema == nullptr) return out;
  core::Json summary = core::Json::object();
  if (const std::optional<std::string> type = textField(*schema, "type")) summary["type"] = *type;
  if (const core::Json* required = member(*schema, "required"); required != nullptr && required->is_boolean()) {
    summary["required"] = *required;
  }
  // A null default is kept: it says the field starts empty.
  if (const core::Json* def = member(*schema, "default")) summary["default"] = *def;
  if (const core::Json* values = member(*schema, "enum"); values != nullptr && values->is_array()) {
    if (values->size() <= kMaxEnumShown) {
      summary["enum"] = *values;
    } else {
      summary["enum"] = {{"count", static_cast<int64_t>(values->size())},
                         // A few examples are enough to show the shape of the values.
                         {"examples", core::Json(values->begin(), values->begin() + 3)},
                         {"note", "Large enum - use default or common values"}};
    }
  }
  for (const char* key : {"min", "max"}) {
    if (const core::Json* bound = member(*schema, key)) summary[key] = *bound;
  }
  if (const core::Json* attrs = member(*schema, "attrs"); attrs != nullptr && attrs->is_array()) {
    core::Json nested = core::Json::array();
    for (const core::Json& attr : *attrs) {
      if (attr.is_object()) nested.push_back(summarizeQuestion(attr));
    }
    if (!nested.empty()) summary["attrs"] = std::move(nested);
  }
  // Subquestions are only counted: they depend on the parent's value, so
  // the note tells the caller to set that first.
  if (const core::Json* sub = member(*schema, "subquestions"); sub != nullptr && sub->is_array()) {
    summary["has_subquestions"] = static_cast<int64_t>(sub->size());
    summary["subquestions_note"] = "Conditional fields - configure based on parent value";
  }
  out["schema"] = std::move(summary);
  return out;
}

core::Json formatSchemaForWizard(const core::Json& schema) {
  core::Json groups = core::Json::array();
  if (const core::Json* g = member(schema, "groups"); g != nullptr && g->is_array()) {
    for (const core::Json& group : *g) {
      if (group.is_object()) groups.push_back(group);
    }
  }
  core::Json byGroup = core::Json::object();
  if (const core::Json* questions = member(schema, "questions"); questions != nullptr && questions->is_array()) {
    for (const core::Json& q : *questions) {
      if (!q.is_object()) continue;
      const std::string group = textOrEmpty(q, "group");
      // Questions without a group are kept under the empty name, not dropped.
      if (!byGroup.contains(group)) byGroup[group] = core::Json::array();
      byGroup[group].push_back(summarizeQuestion(q));
    }
  }
  const auto count = static_cast<int64_t>(groups.size());
  return {{"groups", std::move(groups)},
          {"questions_by_group", std::move(byGroup)},
          {"note",
           "Configure each group section-by-section. Iterate through ALL groups. ALL storage MUST use "
           "type='host_path'."},
          {"group_count", count}};
}

core::Json extractSchemaDefaults(const core::Json& schema) {
  core::Json out = core::Json::object();
  // Run-as defaults only apply when the custom-user flag is on; a missing
  // flag means the schema always uses them.
  const bool runAsOff =
      schemaQuestionBoolDefault(schemaQuestionByVariable(schema, {"run_as_custom_user", "runAsCustomUser"})) == false;
  if (!runAsOff) {
    if (const core::Json* runAs = schemaQuestionByVariable(schema, {"run_as", "runAs"})) {
      core::Json ids = core::Json::object();
      for (const char* key : {"user", "group"}) {
        if (std::optional<core::Json> n = schemaNumericAttrDefault(*runAs, key)) ids[key] = std::move(*n);
      }
      if (!ids.empty()) out[textOrEmpty(*runAs, "variable")] = std::move(ids);
    }
  }
  const bool limitsOn = schemaFlagEnabled(schema, {"enable_resource_limits", "enableResourceLimits"});
  if (const core::Json* resources = schemaQuestionByVariable(schema, {"resources"})) {
    core::Json nested = extractNestedNumericDefaults(*resources);
    // Other resource defaults apply whatever the limits flag says.
    if (!limitsOn) nested.erase("limits");
    if (!nested.empty()) out["resources"] = std::move(nested);
  }
  // Null tells the caller to leave "defaults" out of the reply.
  if (out.empty()) return nullptr;
  return out;
}

mcp::Reply handleGetAppCatalogDetails(const Env& env, const core::Json& args) {
  const std::string name = textOrEmpty(args, "app_name");
  if (name.empty()) throw core::Error("app_name is required");
  CatalogTrain train{textOrEmpty(args, "train"), {}};
  // A named train is used as given; only an absent one is looked up.
  if (train.train.empty()) train = resolveCatalogTrain(env.ctx, env.caller, name);

  std::string raw;
  try {
    raw = env.caller.Call(env.ctx, "catalog.get_app_details", core::Json::array({name, {{"train", train.train}}}));
  } catch (const core::Error& e) {
    const auto* api = core::As<velmora::APICallError>(e);
    // The middleware reports an app missing from a train as ENOENT; point the
    // caller at the train instead of passing that through.
    if (api != nullptr && api->Message().find("[ENOENT]") != std::string::npos) {
      throw core::Error(fmt::format(
          "app {} was not found in the {} catalog train; use search_app_catalog to find the app and its train, then "
          "pass that train",
          core::Quote(name), train.train));
    }
    throw core::Wrap("failed to get app details", e);
  }
  core::Json details;
  try {
    details = decodeObject(raw);
  } catch (const core::Error& e) {
    throw core::Wrap("failed to parse app details", e);
  }
  const std::string readme = textOrEmpty(details, "app_readme");
  const std::vector<std::string> hints =
      readme.empty() ? std::vector<std::string>{} : parseAppREADMEForStorageHints(readme);
  std::optional<core::Json> schema;
  try {
    // The details still help without a schema, so its absence is not fatal.
    schema = extractAppSchemaVersion(details, "latest");
  } catch (const core::Error&) {
    // Without a schema the reply leaves schema and defaults out.
  }
  return mcp::Reply::Sorted(formatAppDetails(details, train.train, train.trains, hints, schema));
}

ToolTable appCatalogTools() {
  return {
      {.name = "search_app_catalog",
       .safety = kRead,
       .description = "Search Velmora app catalog by name, category, or keyword. Returns available applications from "
                      "the catalog with their versions, categories, and installation status.",
       .schema = searchAppCatalogSchema(),
       .handle = handleSearchAppCatalog},
      {.name = "get_app_catalog_details",
       .safety = kRead,
       .description = kCatalogDetailsDescription,
       .schema = appCatalogDetailsSchema(),
       .handle = handleGetAppCatalogDetails},
  };
}

}  // namespace tools
