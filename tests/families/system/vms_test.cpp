// query_vms: the compact record, filters, the total sort order and the
// limit, through CallTool against the simulator's VM table.
#include "families/system/vms.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "monitoring_fixture.h"

namespace systemtest {
namespace {

using QueryVMs = MonitoringTools;

// A record without the key gives "-", so the result keeps one entry per VM and a missing member
// shows up at its position.
std::vector<Json> field(const Json& vms, const char* key) {
  std::vector<Json> out;
  for (const auto& vm : vms) out.push_back(vm.contains(key) ? vm[key] : Json("-"));
  return out;
}

TEST_F(QueryVMs, ListsEveryVMByNameWithoutSecrets) {
  const std::string text = call("query_vms");
  const Json reply = core::Parse(text);
  // The filter list is empty and the second argument selects the fields, so the middleware is
  // asked only for the members in vmSelectFields.
  EXPECT_EQ(sim_.RequestsFor("vm.query").at(0).params,
            (Json::array({Json::array(), {{"select", tools::vmSelectFields()}}})));
  // Names are ordered by character code, which places the capital H before every lowercase name.
  EXPECT_EQ(field(reply["vms"], "name"),
            (std::vector<Json>{"HomeAssistant", "archive-test", "build-runner", "pfsense-lab", "win11-desktop"}));
  EXPECT_EQ(reply["vm_count"], 5);
  EXPECT_EQ(reply["total_vms"], 5);
  EXPECT_EQ(keys(reply), (std::vector<std::string>{"total_vms", "vm_count", "vms"}));
  // The raw text is searched and not the decoded members, so a password would be found wherever in
  // the reply it turned up.
  EXPECT_EQ(text.find("spice-"), std::string::npos);  // display passwords
  // The whole record is compared, so an added member fails as well as a missing one. The derived
  // values are 4 sockets x 2 cores x 2 threads = 16 vCPUs and 16384 / 1024 = 16.0 GiB.
  EXPECT_EQ(reply["vms"][2],
            (Json{{"autostart", true},
                  {"bootloader", "UEFI"},
                  {"cores_per_socket", 2},
                  {"cpu_mode", "HOST-PASSTHROUGH"},
                  {"device_count", 5},
                  {"disk_count", 2},
                  {"disks",
                   {{{"path", "/dev/zvol/tank/vms/runner-root"}, {"serial", "runner-root"}, {"type", "VIRTIO"}},
                    {{"path", "/dev/zvol/fast/vms/runner-cache"}, {"serial", "runner-cache"}, {"type", "AHCI"}}}},
                  {"display_count", 1},
                  {"displays", {{{"bind", "0.0.0.0"}, {"port", 5902}, {"type", "SPICE"}, {"web_port", 5903}}}},
                  {"id", 2},
                  {"memory_gib", "16.0 GiB"},
                  {"memory_mib", 16384},
                  {"min_memory_mib", 8192},
                  {"name", "build-runner"},
                  {"nic_count", 1},
                  {"nics", {{{"attached_to", "igb0"}, {"mac", "00:a0:98:3b:11:02"}, {"type", "VIRTIO"}}}},
                  {"pid", 5120},
                  {"sockets", 4},
                  {"state", "RUNNING"},
                  {"threads_per_core", 2},
                  {"total_vcpus", 16},
                  {"uuid", "6f1c3a2e-0000-4000-8000-000000000002"}}));
  // A stopped VM without devices: no pid, no min_memory, no device lists.
  EXPECT_EQ(reply["vms"][1]["device_count"], 0);
  // pid and min_memory_mib are left out rather than set to null or 0, and a device list is dropped
  // while its VM still reports a device_count of 0.
  EXPECT_FALSE(reply["vms"][1].contains("pid"));
  EXPECT_FALSE(reply["vms"][1].contains("min_memory_mib"));
  EXPECT_FALSE(reply["vms"][1].contains("disks"));
  EXPECT_FALSE(reply["vms"][1].contains("description"));
}

// Missing id, name and uuid become null, while other members are left out when absent or of the
// wrong type. For example, the string "2" for vcpus gives no sockets and no total_vcpus, and
// autostart "yes" is dropped because it isn't a boolean.
TEST(SimplifyVM, ReadsMembersByType) {
  // Numbers are cut to whole ones: 1536.7 MiB becomes 1536 and shows as 1.5 GiB. Sizes below one
  // GiB get two decimals, so 1000 / 1024 reads 0.98 GiB. A missing CPU factor counts as 1, so 2
  // vcpus x 4 cores gives 8, and 0.5 threads is reported as 0 while the total stays at 1.
  const struct {
    Json vm;
    Json want;
  } cases[] = {
      {{{"vcpus", 2}, {"cores", 4}},
       {{"cores_per_socket", 4},
        {"id", nullptr},
        {"name", nullptr},
        {"sockets", 2},
        {"total_vcpus", 8},
        {"uuid", nullptr}}},
      {{{"id", 1}, {"threads", 0.5}, {"memory", 512}, {"min_memory", nullptr}},
       {{"id", 1},
        {"memory_gib", "0.50 GiB"},
        {"memory_mib", 512},
        {"name", nullptr},
        {"threads_per_core", 0},
        {"total_vcpus", 1},
        {"uuid", nullptr}}},
      {{{"memory", 2048}, {"min_memory", 0}, {"status", {{"state", "STOPPED"}, {"pid", nullptr}}}},
       {{"id", nullptr},
        {"memory_gib", "2.0 GiB"},
        {"memory_mib", 2048},
        {"name", nullptr},
        {"state", "STOPPED"},
        {"uuid", nullptr}}},
      {{{"memory", 1536.7}, {"autostart", "yes"}, {"description", ""}, {"status", "RUNNING"}},
       {{"id", nullptr}, {"memory_gib", "1.5 GiB"}, {"memory_mib", 1536}, {"name", nullptr}, {"uuid", nullptr}}},
      {{{"memory", 1000}, {"vcpus", "2"}, {"devices", Json::array({"x", {{"attributes", {{"dtype", "disk"}}}}})}},
       {{"device_count", 2},
        {"id", nullptr},
        {"memory_gib", "0.98 GiB"},
        {"memory_mib", 1000},
        {"name", nullptr},
        {"uuid", nullptr}}},
  };
  for (const auto& c : cases) {
    // The input record is attached to any failure below, since the cases have no names of their
    // own.
    SCOPED_TRACE(c.vm.dump());
    EXPECT_EQ(tools::simplifyVM(c.vm), c.want);
  }
}

TEST_F(QueryVMs, FiltersEchoWhatTheyApplied) {
  const Json running = callJson("query_vms", {{"state", "RUNNING"}});
  EXPECT_EQ(field(running["vms"], "name"), (std::vector<Json>{"HomeAssistant", "build-runner"}));
  EXPECT_EQ(running["state_filter"], "RUNNING");
  // total_vms counts the VMs that passed the filter, 2 of the 5 here, not the whole table.
  EXPECT_EQ(running["total_vms"], 2);

  // The state "all" means no filter and is not echoed. An autostart of false is a real filter,
  // distinct from leaving it out, so it is echoed.
  const Json all = callJson("query_vms", {{"state", "all"}, {"autostart", false}});
  EXPECT_FALSE(all.contains("state_filter"));
  EXPECT_EQ(all["autostart_filter"], false);
  EXPECT_EQ(field(all["vms"], "name"), (std::vector<Json>{"archive-test", "pfsense-lab", "win11-desktop"}));

  // The name matches as a part of the VM's name without regard to case. The echo keeps the
  // caller's spelling.
  const Json named = callJson("query_vms", {{"name", "HOME"}});
  EXPECT_EQ(field(named["vms"], "name"), std::vector<Json>{"HomeAssistant"});
  EXPECT_EQ(named["name_filter"], "HOME");
}

TEST_F(QueryVMs, SortsByMemoryAndByStatus) {
  // Memory sorts from largest to smallest, unlike names, which ascend.
  EXPECT_EQ(field(callJson("query_vms", {{"order_by", "memory"}})["vms"], "memory_mib"),
            (std::vector<Json>{16384, 8192, 4096, 1024, 512}));
  // Running VMs come first, and within each state the order is by name.
  EXPECT_EQ(field(callJson("query_vms", {{"order_by", "status"}})["vms"], "name"),
            (std::vector<Json>{"HomeAssistant", "build-runner", "archive-test", "pfsense-lab", "win11-desktop"}));
}

// Records missing the key go last and ties fall to the id, so every order of
// the same records sorts alike.
TEST(SortVMs, IsATotalOrderWhateverTheInputOrder) {
  // The records hold ties in name, memory and state, and each sort key is missing somewhere. One
  // record has no id at all, so the tie-break itself has to cope with a missing value.
  const std::vector<Json> records = {
      {{"id", 4}, {"name", "b"}, {"memory_mib", 100}, {"state", "STOPPED"}},
      {{"id", 2}, {"name", "b"}, {"memory_mib", 100}, {"state", "RUNNING"}},
      {{"id", 9}, {"name", nullptr}, {"state", "RUNNING"}},
      {{"id", 1}, {"name", "a"}, {"memory_mib", 50}},
      {{"name", "B"}, {"memory_mib", 100}, {"state", "STOPPED"}},
      {{"id", 3}, {"name", "c"}, {"memory_mib", 900}, {"state", "RUNNING"}},
  };
  // At 100 MiB the ids 2 and 4 come before the record without an id. For status, names decide
  // within a state: record 9, whose name is null, comes first among the running ones, although a
  // null name goes last when sorting by name. Record 1 has no state and ends the list.
  const struct {
    const char* order;
    std::vector<Json> wantIds;
  } cases[] = {
      {"name", {nullptr, 1, 2, 4, 3, 9}},
      {"memory", {3, 2, 4, nullptr, 1, 9}},
      {"status", {9, 2, 3, nullptr, 4, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.order);
    std::vector<Json> input = records;
    // next_permutation reaches every order only when it starts from the sorted one, and it must
    // use this same comparison. The six records differ in their text, so the loop runs 720 times.
    std::sort(input.begin(), input.end(), [](const Json& a, const Json& b) { return a.dump() < b.dump(); });
    do {
      // A copy is sorted, because input has to keep its current permutation for the next step.
      std::vector<Json> sorted = input;
      tools::sortVMs(sorted, c.order);
      std::vector<Json> ids;
      for (const auto& r : sorted) ids.push_back(r.contains("id") ? r["id"] : Json(nullptr));
      // ASSERT stops at the first wrong order, which avoids a flood of similar failures from the
      // remaining permutations.
      ASSERT_EQ(ids, c.wantIds);
    } while (std::next_permutation(input.begin(), input.end(),
                                   [](const Json& a, const Json& b) { return a.dump() < b.dump(); }));
  }
}

// The page is shaped from sort keys alone: over many records with ties and
// missing members it must hold exactly the first records of the whole
// shaped, sorted list.
TEST_F(QueryVMs, APageOfManyShowsTheFirstRecordsOfTheWholeOrder) {
  Json many = Json::array();
  // The remainders overlap in many combinations, so names repeat after 37 records and some records
  // lack several members at once. Record 0, for example, has no id, memory or name.
  for (int i = 0; i < 300; ++i) {
    Json vm = {{"name", fmt::format("vm{}", i % 37)}, {"status", {{"state", i % 3 == 0 ? "RUNNING" : "STOPPED"}}}};
    // Ids repeat too: i = 1 and i = 51 both give 7.
    if (i % 5 != 0) vm["id"] = (i * 7) % 50;
    // A memory of 0 occurs beside a missing one, as with i = 6, so the two cases are both present
    // in the sort.
    if (i % 4 != 0) vm["memory"] = 512 * (i % 6);
    if (i % 11 == 0) vm.erase("name");
    many.push_back(vm);
  }
  vms_->vms.Replace(many);
  std::vector<Json> shaped;
  for (const auto& vm : many) shaped.push_back(tools::simplifyVM(vm));
  for (const char* order : {"name", "memory", "status"}) {
    SCOPED_TRACE(order);
    // Each order starts from the unsorted records, so that one sort can't influence the ties of
    // the next.
    std::vector<Json> want = shaped;
    tools::sortVMs(want, order);
    // The reference is sorted in full and then cut to the limit used in the call. The tool's page
    // has to equal it record for record.
    want.resize(120);
    const Json reply = callJson("query_vms", {{"order_by", order}, {"limit", 120}});
    EXPECT_EQ(reply["vms"], Json(want));
    // The limit shortens the list but not the total.
    EXPECT_EQ(reply["total_vms"], 300);
  }
}

TEST_F(QueryVMs, LimitsTheListAndSaysSo) {
  Json many = Json::array();
  // The two-digit padding makes name order equal to number order, so the 50th record is vm50.
  for (int i = 1; i <= 60; ++i) many.push_back({{"id", i}, {"name", fmt::format("vm{:02}", i)}});
  vms_->vms.Replace(many);
  const Json reply = callJson("query_vms");
  // No limit was passed, so this is the default of 50.
  EXPECT_EQ(reply["vm_count"], 50);
  EXPECT_EQ(reply["total_vms"], 60);
  EXPECT_EQ(reply["note"], "Showing 50 of 60 VMs (limited)");
  EXPECT_EQ(reply["vms"][49]["name"], "vm50");
  // "vm0" occurs in vm01 to vm09 only, which gives 9. That is below the limit, so no note is
  // added.
  const Json all = callJson("query_vms", {{"limit", 500}, {"name", "vm0"}});
  EXPECT_EQ(all["vm_count"], 9);
  EXPECT_FALSE(all.contains("note"));
}

TEST_F(QueryVMs, ReportsAFailedOrUnreadableQuery) {
  // One element that isn't an object fails the whole query, and the message gives its index. It
  // isn't skipped.
  sim_.SetHandler("vm.query", [](const Json&, uint64_t) -> Json { return Json::array({1}); });
  EXPECT_EQ(refusal("query_vms"), "failed to parse VMs: element 0 of the reply is a number, not an object");
  sim_.SetHandler("vm.query",
                  [](const Json&, uint64_t) -> Json { throw sim::MiddlewareError("EPERM", "not allowed", 1); });
  // An error raised by the middleware is passed on with its name and text, under a prefix that
  // sets it apart from a parse failure.
  EXPECT_EQ(refusal("query_vms").rfind("API error: [EPERM] not allowed", 0), 0u);
}

}  // namespace
}  // namespace systemtest
