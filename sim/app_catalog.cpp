/*
 * Assembles a made-up app catalog as nested JSON out of small builders. Single form fields come
 * from question; the other builders wrap them into whole sections, concat joins the sections into
 * one flat list, and details stores that list under the app's version. DefaultCatalog files the
 * finished apps by train and copies two of them into a second train, which has to happen after
 * older versions are added if the copy is to carry them. CatalogRow reduces one details object to
 * a listing row. No state is kept between calls, so each catalog is an independent value that a
 * caller may change.
 */
#include "app_catalog.h"

#include <string>

namespace sim {
namespace {

using core::Json;

// The label doubles as the description. Top-level questions name a group, which must be one of the
// names that groups() lists; questions nested in attrs or items pass an empty group.
Json question(const std::string& variable, const std::string& label, const std::string& group, Json schema) {
  return {{"variable", variable}, {"label", label}, {"group", group}, {"description", label}, {"schema", schema}};
}

// The run-as identity the catalog's apps share (568 is the apps user).
Json runAs(bool behindFlag) {
  // For both ids the default equals the minimum, so 568 is accepted and 567 is below the range.
  Json q = question("run_as", "Run As Context", "User and Group Configuration",
                    {{"type", "dict"},
                     {"attrs",
                      {question("user", "User ID", "", {{"type", "int"}, {"default", 568}, {"min", 568}}),
                       question("group", "Group ID", "", {{"type", "int"}, {"default", 568}, {"min", 568}})}}});
  // Both branches return an array, one question or two, so concat can splice either. The flag is a
  // separate question beside run_as, whose own schema is the same in both cases.
  if (!behindFlag) return Json::array({q});
  return Json::array({question("run_as_custom_user", "Run as a custom user", "User and Group Configuration",
                               {{"type", "boolean"}, {"default", false}}),
                      q});
}

// The numbers end up as defaults two levels down: resources(4, 8192) offers 4 at
// resources.limits.cpus and 8192 at resources.limits.memory, the latter in MB as its label says.
Json resources(int cpus, int memory) {
  return question("resources", "Resources Configuration", "Resources Configuration",
                  {{"type", "dict"},
                   {"attrs",
                    {question("limits", "Limits", "",
                              {{"type", "dict"},
                               {"attrs",
                                {question("cpus", "CPUs", "", {{"type", "int"}, {"default", cpus}, {"required", true}}),
                                 question("memory", "Memory (in MB)", "",
                                          {{"type", "int"}, {"default", memory}, {"required", true}})}}})}}});
}

// One storage slot: a zq_volume by default, host_path on request.
Json storageSlot(const std::string& variable, const std::string& label) {
  // The type field has a default, so a slot left alone is a zq_volume. The host path block is part
  // of the schema whichever type is chosen, and path is marked required only inside that block.
  return question(variable, label, "",
                  {{"type", "dict"},
                   {"attrs",
                    {question("type", "Type", "",
                              {{"type", "string"},
                               {"required", true},
                               {"default", "zq_volume"},
                               {"enum",
                                {{{"value", "host_path"}, {"description", "Host Path"}},
                                 {{"value", "zq_volume"}, {"description", "Volume managed by the app system"}}}}}),
                     question("host_path_config", "Host Path Configuration", "",
                              {{"type", "dict"},
                               {"attrs",
                                {question("acl_enable", "Enable ACL", "", {{"type", "boolean"}, {"default", false}}),
                                 question("path", "Host Path", "", {{"type", "hostpath"}, {"required", true}})}}})}}});
}

// A list of storage entries whose type has this default and these choices.
Json additionalStorage(const std::string& defaultType, Json types) {
  // The items list holds a single question, which is the template for each entry and not an entry
  // itself; the default is an empty list. The choices go into enum exactly as passed: storage()
  // gives bare strings while archiveStorage() gives objects with value and description, so a
  // reader of enum has to handle both shapes.
  return question(
      "additional_storage", "Additional Storage", "",
      {{"type", "list"},
       {"default", Json::array()},
       {"items",
        {question(
            "storageEntry", "Storage Entry", "",
            {{"type", "dict"},
             {"attrs",
              {question("type", "Type", "", {{"type", "string"}, {"default", defaultType}, {"enum", std::move(types)}}),
               question("mount_path", "Mount Path", "", {{"type", "path"}, {"required", true}})}}})}}});
}

// Slots keep the order given and additional_storage comes last. The slots config and data
// therefore give three attrs: config, data, additional_storage.
Json storage(const std::vector<std::pair<std::string, std::string>>& slots) {
  // Starting from an explicit array keeps attrs a list even when no slots are passed.
  Json attrs = Json::array();
  for (const auto& [variable, label] : slots) attrs.push_back(storageSlot(variable, label));
  attrs.push_back(additionalStorage("zq_volume", {"host_path", "zq_volume", "smb"}));
  return question("storage", "Storage Configuration", "Storage Configuration", {{"type", "dict"}, {"attrs", attrs}});
}

// A bare host path field of the given kind (hostpath, hostpathfile,
// hostpathdirectory).
Json hostPathField(const std::string& variable, const std::string& label, const std::string& kind) {
  // The value of such a field is the path itself at the top level of the form, with no type
  // selector or host_path_config around it. It is optional and has no default.
  return question(variable, label, "Storage Configuration", {{"type", kind}, {"required", false}});
}

// Storage of every kind the apps tools tell apart: a single slot, a list of
// entries that may be host paths, app-managed volumes or network shares,
// bare host-path fields, and storage inside the entries of a list.
Json archiveStorage() {
  // Entries default to host_path here, whereas the lists made by storage() default to zq_volume.
  Json additional = additionalStorage("host_path", {{{"value", "host_path"}, {"description", "Host Path"}},
                                                    {{"value", "zq_volume"}, {"description", "App-managed volume"}},
                                                    {{"value", "nfs"}, {"description", "NFS share"}},
                                                    {{"value", "cifs"}, {"description", "SMB share"}}});
  // The inner braces around two objects make a JSON array, because neither element is a key and
  // value pair.
  Json storage = question("storage", "Storage Configuration", "Storage Configuration",
                          {{"type", "dict"}, {"attrs", {storageSlot("config", "Config Storage"), additional}}});
  // Here the slot sits inside a list entry, so its type is found at libraries[i].storage.type, and
  // code that looks only under the top-level storage question would miss it.
  Json libraries = question("libraries", "Libraries", "Storage Configuration",
                            {{"type", "list"},
                             {"default", Json::array()},
                             {"items",
                              {question("library", "Library", "",
                                        {{"type", "dict"},
                                         {"attrs",
                                          {question("name", "Name", "", {{"type", "string"}, {"required", true}}),
                                           storageSlot("storage", "Library Storage")}}})}}});
  // Four separate top-level questions, which concat splices into the app's list one by one.
  return Json::array({storage, hostPathField("import_path", "Import Directory", "hostpathdirectory"),
                      hostPathField("settings_file", "Settings File", "hostpathfile"), libraries});
}

// The list is the same for each app, whether or not a question uses the group: dnsfilter gets the
// user and resources groups without having a question in either.
Json groups(bool withApp) {
  Json g = Json::array();
  if (withApp) g.push_back({{"name", "App Configuration"}, {"description", "Configure the application"}});
  for (const char* name :
       {"User and Group Configuration", "Network Configuration", "Storage Configuration", "Resources Configuration"}) {
    // One operand has to be a std::string, since two character pointers cannot be added.
    g.push_back({{"name", name}, {"description", std::string("Configure ") + name}});
  }
  return g;
}

// The argument is only the default; the user may choose from 1 to 65535. The value lives at
// network.web_port.
Json webPort(int port) {
  return question("network", "Network Configuration", "Network Configuration",
                  {{"type", "dict"},
                   {"attrs",
                    {question("web_port", "WebUI Port", "",
                              {{"type", "int"}, {"default", port}, {"min", 1}, {"max", 65535}, {"required", true}}),
                     question("host_network", "Host Network", "", {{"type", "boolean"}, {"default", false}})}}});
}

// Each zone name serves as both value and description. UTC must stay in the list because it is the
// default.
Json timezones() {
  Json zones = Json::array();
  for (const char* z :
       {"UTC", "Europe/Berlin", "Europe/London", "America/New_York", "America/Chicago", "America/Los_Angeles",
        "Asia/Tokyo", "Asia/Kolkata", "Australia/Sydney", "Africa/Cairo", "America/Sao_Paulo", "Pacific/Auckland"}) {
    zones.push_back({{"value", z}, {"description", z}});
  }
  return question("TZ", "Timezone", "App Configuration",
                  {{"type", "string"}, {"default", "UTC"}, {"required", true}, {"enum", zones}});
}

// Builds one app with a single version, its latest. The version string is the key under versions
// and is repeated in latest_version, and addVersion relies on the two matching. The human version
// joins both numbers with the app's first: 10.11.0 and 1.5.0 give 10.11.0_1.5.0.
Json details(const std::string& name, const std::string& title, const std::string& train, const std::string& version,
             const std::string& appVersion, Json categories, const std::string& description, const std::string& readme,
             Json questions) {
  Json versions = Json::object();
  // The questions are stored per version, so changing the form of one version leaves the others
  // alone.
  versions[version] = {{"name", name},
                       {"version", version},
                       {"app_version", appVersion},
                       {"human_version", appVersion + "_" + version},
                       {"healthy", true},
                       {"supported", true},
                       {"schema", {{"groups", groups(true)}, {"questions", questions}}}};
  // The latest_ fields repeat what the version entry holds and must agree with it. The update time
  // is a constant, so two calls with the same arguments give equal results.
  return {{"name", name},
          {"title", title},
          {"description", description},
          {"train", train},
          {"latest_version", version},
          {"latest_app_version", appVersion},
          {"latest_human_version", appVersion + "_" + version},
          {"categories", categories},
          {"maintainers", Json::array({{{"name", "Velmora Apps"}, {"email", "apps@velmora.example"}}})},
          {"home", "https://apps.velmora.example/" + name},
          {"icon_url", "https://apps.velmora.example/icons/" + name + ".png"},
          {"screenshots", Json::array({"https://apps.velmora.example/screens/" + name + "-1.png"})},
          {"app_readme", readme},
          {"last_update", {{"$date", 1748736000000}}},
          {"versions", versions}};
}

// An older version of a catalog app, with the schema of the latest: the one
// an installed app of that version is configured by.
void addVersion(Json& d, const std::string& version, const std::string& appVersion) {
  // This is a deep copy, so the edits below do not reach the latest entry. The app must already
  // have come from details(), because the lookup needs latest_version to name an existing key.
  Json entry = d["versions"][d["latest_version"].get<std::string>()];
  entry["version"] = version;
  entry["app_version"] = appVersion;
  // For filesync, 1.2.0 with 1.29.2 gives 1.29.2_1.2.0. The latest_ fields of the app are left as
  // they were, so the added version counts as an older one.
  entry["human_version"] = appVersion + "_" + version;
  d["versions"][version] = std::move(entry);
}

// Flattens one level: the elements of an array part are appended one by one, an object part as a
// whole. The lists inside a question's attrs stay untouched. For filesync, six parts give seven
// questions, because runAs(true) brings two.
Json concat(std::initializer_list<Json> parts) {
  Json out = Json::array();
  for (const Json& p : parts) {
    if (p.is_array()) {
      for (const Json& q : p) out.push_back(q);
    } else {
      out.push_back(p);
    }
  }
  return out;
}

}  // namespace

// The order of parts passed to concat is the order of questions in the form. Apps differ on
// purpose in which sections they have, so users of the catalog meet forms with and without each
// one.
Json DefaultCatalog() {
  Json stable = Json::object();
  stable["mediaserver"] = details(
      "mediaserver", "Media Server", "stable", "1.5.0", "10.11.0", {"media"},
      "Streams your films, series and music to every screen in the house.",
      "# Media Server\n\nStreams the media library of the appliance.\n\nCreate a config volume for the "
      "database and a media path pointing at your library. A transcode directory speeds up conversions.\n",
      concat({timezones(), runAs(false), webPort(8096),
              storage({{"config", "Config Storage"}, {"media", "Media Storage"}, {"transcode", "Transcode Storage"}}),
              resources(4, 8192)}));
  // Has both switches, one for the custom user and one for the resource limits, each placed just
  // before the section it concerns.
  stable["filesync"] = details(
      "filesync", "File Sync", "stable", "1.3.0", "1.30.0", {"productivity", "storage"},
      "Continuous peer-to-peer file synchronisation between devices.",
      "# File Sync\n\nKeeps folders in sync across devices.\n\nThe config storage holds the keys and the index; add "
      "one data storage per synced folder.\n",
      concat({timezones(), runAs(true), webPort(8384), storage({{"config", "Config Storage"}, {"data", "Data"}}),
              question("enable_resource_limits", "Enable resource limits", "Resources Configuration",
                       {{"type", "boolean"}, {"default", false}}),
              resources(2, 2048)}));
  // The admin password is required and has no default, so a configuration made only of defaults is
  // incomplete for this app. It is also marked private, unlike the user name.
  stable["cloudsuite"] =
      details("cloudsuite", "Cloud Suite", "stable", "2.4.1", "30.0.2", {"productivity", "storage"},
              "Files, calendars and contacts in your own cloud.",
              "# Cloud Suite\n\nNeeds a postgres database and a redis cache. Put user data on a dedicated data storage "
              "and the html path on fast disks.\n",
              concat({timezones(), runAs(false), webPort(9001),
                      question("cloudsuite", "Cloud Suite Configuration", "App Configuration",
                               {{"type", "dict"},
                                {"attrs",
                                 {question("admin_user", "Admin User", "", {{"type", "string"}, {"default", "admin"}}),
                                  question("admin_password", "Admin Password", "",
                                           {{"type", "string"}, {"private", true}, {"required", true}})}}}),
                      storage({{"html", "HTML Storage"}, {"data", "Data Storage"}, {"postgres_data", "Postgres Data"}}),
                      resources(4, 4096)}));
  // Has no timezone question; the password follows the same pattern as in cloudsuite, required,
  // private and without a default.
  stable["dbserver"] = details(
      "dbserver", "Database Server", "stable", "1.1.4", "17.2", {"database"},
      "A relational database server for your other apps.",
      "# Database Server\n\nKeep the database directory on its own dataset and take snapshots before upgrades.\n",
      concat({runAs(false), webPort(5432),
              question("dbserver", "Database Configuration", "App Configuration",
                       {{"type", "dict"},
                        {"attrs",
                         {question("user", "Database User", "", {{"type", "string"}, {"default", "app"}}),
                          question("password", "Database Password", "",
                                   {{"type", "string"}, {"private", true}, {"required", true}})}}}),
              storage({{"data", "Database Storage"}}), resources(2, 4096)}));

  // Must run before filesync is copied into the enterprise train below, or that copy would offer
  // only 1.3.0.
  addVersion(stable["mediaserver"], "1.4.2", "10.10.7");
  addVersion(stable["filesync"], "1.2.0", "1.29.2");
  // The only app built with archiveStorage(). Its five parts give eight questions, four of them
  // from the storage part.
  stable["docsarchive"] = details(
      "docsarchive", "Docs Archive", "stable", "2.0.1", "4.2.0", {"productivity", "storage"},
      "Scans, indexes and archives your paperwork.",
      "# Docs Archive\n\nKeep the config volume on a small dataset; each library gets a data storage of its own. "
      "An import directory is watched for new scans.\n",
      concat({timezones(), runAs(false), webPort(8000), archiveStorage(), resources(2, 2048)}));

  Json enterprise = Json::object();
  enterprise["objectstore"] = details(
      "objectstore", "Object Store", "enterprise", "3.0.2", "2025.5.24", {"storage"},
      "An object storage server with a bucket API.", "# Object Store\n\nAll buckets live under the data directory.\n",
      concat({runAs(false), webPort(9000), storage({{"data", "Data Storage"}}), resources(4, 8192)}));
  // A deep copy, including the older version added above. The same app name now exists in two
  // trains, so a name alone does not identify a catalog entry.
  enterprise["filesync"] = stable["filesync"];
  // Without this the copy would still say stable, and CatalogRow would list it under the wrong
  // train and as recommended.
  enterprise["filesync"]["train"] = "enterprise";

  Json community = Json::object();
  community["cloudsuite"] = stable["cloudsuite"];
  // The train is stored only at the top level of the details, so one assignment is enough and the
  // version entries need no change.
  community["cloudsuite"]["train"] = "community";
  community["photovault"] = details(
      "photovault", "Photo Vault", "community", "1.8.3", "1.132.3", {"media", "productivity"},
      "Self-hosted photo and video backup with face recognition.",
      "# Photo Vault\n\nUploads storage holds originals; the cache storage holds thumbnails. Uses postgres and redis "
      "storage internally.\n",
      concat({timezones(), runAs(false), webPort(30041),
              storage({{"uploads", "Uploads Storage"}, {"library", "Library Storage"}}), resources(4, 6144)}));
  // The smallest form, with three questions: timezone, network and storage. It has neither a
  // run-as identity nor resource limits.
  community["dnsfilter"] = details("dnsfilter", "DNS Filter", "community", "1.0.9", "6.1.2", {"networking"},
                                   "Network-wide ad and tracker blocking at the DNS level.",
                                   "# DNS Filter\n\nKeep the config volume on a small dataset.\n",
                                   concat({timezones(), webPort(20720), storage({{"config", "Config Storage"}})}));

  // The keys here must equal the train field inside each app, which the builders and the two
  // reassignments above keep true.
  return {{"stable", stable}, {"enterprise", enterprise}, {"community", community}};
}

// Reading a missing key from a const object is not allowed, so d must have each field named here,
// as results of details() do. The questions and the readme are left out. The recommended flag is
// derived from the train: filesync is recommended in its stable row but not in its enterprise row.
Json CatalogRow(const Json& d, bool installed) {
  return {{"name", d["name"]},
          {"title", d["title"]},
          {"description", d["description"]},
          {"train", d["train"]},
          {"installed", installed},
          {"latest_version", d["latest_version"]},
          {"latest_app_version", d["latest_app_version"]},
          {"latest_human_version", d["latest_human_version"]},
          {"categories", d["categories"]},
          {"maintainers", d["maintainers"]},
          {"home", d["home"]},
          {"icon_url", d["icon_url"]},
          {"last_update", d["last_update"]},
          {"recommended", d["train"] == "stable"}};
}

}  // namespace sim
