/*
 * Checks how pool, dataset and snapshot queries are turned into appliance calls and how the
 * answers become tool replies. The first part runs the helpers and handlers directly: a
 * ScriptedCaller is given its canned answers first, a step then runs through replyText, and the
 * test looks at both the reply and the calls that ParamsOf recorded. Small builders produce the
 * rows, so a test can size a table around a limit or a page boundary. The second part sends the
 * same queries by tool name through a shared fixture with a simulated appliance, which adds
 * argument checking and seeded data to what is covered.
 */
#include "families/storage/pools.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage_fakes.h"

namespace tools {
namespace {

using testing::pagedRows;
using testing::ScriptedCaller;

core::Context bg() { return core::Context::Background(); }

// The text of a step's reply, as the framework writes it.
template <typename Step>
std::string replyText(Step step, velmora::Caller& caller, const core::Json& args) {
  // The context is a named local, so it outlives the step call however Env holds it.
  const core::Context ctx = bg();
  return step(Env{.ctx = ctx, .caller = caller}, args).Text();
}

// The cases fix how much of a name survives a bad part. In the dashed layout a time that is not
// exactly hour and minute, or is out of range such as 24-00, is dropped and the date kept. In the
// compact layout a bad time rejects the whole name, so 20240115-2460 gives an empty string. An
// impossible date such as 2023-02-29 also gives an empty string, as does a prefix such as
// "manual-" or a leading underscore.
TEST(ParseSnapshotDate, ReadsTheNameLayouts) {
  const struct {
    std::string name;
    std::string want;
  } cases[] = {
      {"auto-2024-01-15_10-30", "2024-01-15 10:30"},
      {"2024-01-15_9-05", "2024-01-15 09:05"},
      {"auto-2024-01-15_10-30-45", "2024-01-15"},
      {"auto-2024-01-15_1030", "2024-01-15"},
      {"2024-01-15_nightly", "2024-01-15"},
      {"2024-01-15", "2024-01-15"},
      {"auto-20240115-1030", "2024-01-15 10:30"},
      {"20240115", "2024-01-15"},
      {"2024-02-29", "2024-02-29"},
      {"2023-02-29", ""},
      {"manual-2024-01-15", ""},
      {"auto-2024-13-01", ""},
      {"auto-2024-01-15_24-00", "2024-01-15"},
      {"_2024-01-15", ""},
      {"20240115-2460", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Adds the name to a failure message, since the cases share one EXPECT line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseSnapshotDate(c.name), c.want);
  }
}

// Builds a raw row as the appliance would serve it. The two sizes differ on purpose: "used" has a
// parsed number, while "referenced" has a null parsed value, so its size can come only from the
// rawvalue string. There is no creation property, so a test that needs a real timestamp has to add
// one.
core::Json snapshotRow(const std::string& dataset, const std::string& name, core::Json extra = core::Json::object()) {
  core::Json row = {{"snapshot_name", name},
                    {"dataset", dataset},
                    {"pool", dataset.substr(0, dataset.find('/'))},
                    {"id", dataset + "@" + name},
                    {"createtxg", "1234"},
                    {"properties",
                     {{"used", {{"parsed", 1536.0}, {"rawvalue", "1536"}}},
                      {"referenced", {{"parsed", nullptr}, {"rawvalue", "1048576"}}}}}};
  // Extra keys replace whole top-level values; nothing is merged. Passing "properties" here would
  // therefore discard both default sizes.
  for (const auto& [k, v] : extra.items()) row[k] = v;
  return row;
}

// Covers three sources for a snapshot's date: the creation property, the name, and neither.
// Comparing dumps rather than objects also fixes the order of the fields in the record.
TEST(SimplifySnapshot, ShapesTheRecord) {
  core::Json row = snapshotRow("tank/a", "auto-2024-01-15_10-30", {{"holds", {{"keep", 1}, {"backup", 1}}}});
  // The parsed date is in milliseconds and the record reports seconds: 1705314600000 becomes
  // 1705314600, which is 2024-01-15T10:30:00Z. The two hold names go in as keep, backup and must
  // come out sorted.
  row["properties"]["creation"] = {{"parsed", {{"$date", 1705314600000.0}}}, {"rawvalue", "1705314600"}};
  const core::Json s = simplifySnapshot(row);
  EXPECT_EQ(s.dump(), core::Json({{"snapshot_name", "auto-2024-01-15_10-30"},
                                  {"dataset", "tank/a"},
                                  {"pool", "tank"},
                                  {"created", "2024-01-15T10:30:00Z"},
                                  {"created_timestamp", 1705314600},
                                  {"created_source", "zfs_property"},
                                  {"used_bytes", 1536},
                                  {"used", "1.50 KiB"},
                                  {"referenced_bytes", 1048576},
                                  {"referenced", "1.00 MiB"},
                                  {"createtxg", "1234"},
                                  {"holds_count", 2},
                                  {"holds", {"backup", "keep"}},
                                  {"full_name", "tank/a@auto-2024-01-15_10-30"}})
                          .dump());

  // Without a creation property the date is taken from the name, and it goes under created_date
  // instead of created, so a reader can tell a guess from a real timestamp. An empty holds value
  // leaves out holds_count altogether.
  const core::Json fromName = simplifySnapshot(snapshotRow("tank/a", "auto-2024-01-15_10-30", {{"holds", {}}}));
  EXPECT_EQ(fromName["created_date"], "2024-01-15 10:30");
  EXPECT_EQ(fromName["created_source"], "snapshot_name");
  EXPECT_FALSE(fromName.contains("holds_count"));

  // Properties of the wrong type are ignored rather than raising an error. The missing dataset and
  // pool stay in the record as null, while sizes and dates that cannot be found are left out.
  const core::Json bare = simplifySnapshot({{"snapshot_name", "manual-2024-01-15"}, {"properties", "junk"}});
  EXPECT_EQ(bare.dump(), R"({"snapshot_name":"manual-2024-01-15","dataset":null,"pool":null})");
}

std::vector<std::string> names(const std::vector<core::Json>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.value("snapshot_name", "?"));
  return out;
}

// Rows with a timestamp come first, newest first: d (300), then b (100). The rest follow in
// descending name order f, e, c, a, so the undated f stands ahead of e even though e has a
// created_date.
TEST(SortSnapshots, CreatedPutsTimestampsFirstThenNameDates) {
  std::vector<core::Json> rows = {
      {{"snapshot_name", "a"}},
      {{"snapshot_name", "b"}, {"created_timestamp", 100}},
      {{"snapshot_name", "c"}, {"created_date", "2024-01-01"}},
      {{"snapshot_name", "d"}, {"created_timestamp", 300}},
      {{"snapshot_name", "e"}, {"created_date", "2024-06-01"}},
      {{"snapshot_name", "f"}},
  };
  sortSnapshots(rows, "created");
  EXPECT_EQ(names(rows), (std::vector<std::string>{"d", "b", "f", "e", "c", "a"}));

  // Equal keys keep the appliance's order.
  std::vector<core::Json> byDataset = {{{"snapshot_name", "1"}, {"dataset", "tank/b"}},
                                       {{"snapshot_name", "2"}, {"dataset", "tank/a"}},
                                       {{"snapshot_name", "3"}, {"dataset", "tank/b"}},
                                       {{"snapshot_name", "4"}, {"dataset", "tank/a"}}};
  // Datasets sort ascending and the sort must be stable: 2 and 4 share tank/a and 1 and 3 share
  // tank/b, and each pair keeps its input order.
  sortSnapshots(byDataset, "dataset");
  EXPECT_EQ(names(byDataset), (std::vector<std::string>{"2", "4", "1", "3"}));
}

// A snapshot table of n rows named snap-0000 ... in the order served; the
// rows whose index is in held carry a hold.
core::Json snapshotTable(int n, const std::set<int>& held) {
  core::Json rows = core::Json::array();
  for (int i = 0; i < n; ++i) {
    core::Json extra = core::Json::object();
    // Rows that are not held get no holds key at all, rather than an empty one.
    if (held.count(i) != 0) extra["holds"] = {{"keep", 1}};
    rows.push_back(snapshotRow("tank/a", fmt::format("snap-{:04d}", i), extra));
  }
  return rows;
}

// The rows are captured by value, so a temporary table can be passed in. The same handler answers
// both page queries and count queries, because pagedRows works from the params it is given.
void serveSnapshots(ScriptedCaller& caller, const core::Json& rows) {
  caller.Handle("pool.snapshot.query", [rows](const core::Json& params) { return pagedRows(rows, params); });
}

// Three rows are fewer than the default limit of 50, so the page is known to be complete and its
// size is the total. The single recorded call proves that no count query was sent.
TEST(QuerySnapshots, FewerRowsThanTheLimitNeedNoCount) {
  ScriptedCaller caller;
  serveSnapshots(caller, snapshotTable(3, {}));
  const core::Json reply =
      core::Parse(replyText(handleQuerySnapshots, caller, {{"pool", "tank"}, {"dataset", "tank/a"}}));
  EXPECT_EQ(reply["snapshot_count"], 3);
  EXPECT_EQ(reply["total_snapshots"], 3);
  EXPECT_EQ(reply["holds_included"], false);
  EXPECT_EQ(reply["pool_filter"], "tank");
  EXPECT_EQ(reply["dataset_filter"], "tank/a");
  EXPECT_FALSE(reply.contains("note"));
  const auto calls = caller.ParamsOf("pool.snapshot.query");
  ASSERT_EQ(calls.size(), 1u);
  // The exact text pins the defaults: limit 50, names in descending order, the dataset filter
  // ahead of the pool filter, and no request for holds when none was made.
  EXPECT_EQ(
      calls[0].dump(),
      R"([[["dataset","=","tank/a"],["pool","=","tank"]],{"extra":{"properties":["creation","used","referenced"]},)"
      R"("limit":50,"order_by":["-snapshot_name"]}])");
}

// A page that comes back full may have more rows behind it, so a second call asks for the count.
// With 60 rows and a limit of 20, the reply shows 20 of 60.
TEST(QuerySnapshots, AFullPageAsksForTheTotal) {
  ScriptedCaller caller;
  serveSnapshots(caller, snapshotTable(60, {}));
  const core::Json reply =
      core::Parse(replyText(handleQuerySnapshots, caller, {{"limit", 20}, {"include_holds", true}}));
  EXPECT_EQ(reply["snapshot_count"], 20);
  EXPECT_EQ(reply["total_snapshots"], 60);
  EXPECT_EQ(reply["holds_included"], true);
  EXPECT_EQ(reply["note"], "Showing 20 of 60 snapshots (limited)");
  EXPECT_EQ(caller.ParamsOf("pool.snapshot.query").at(1), core::Json::array({core::Json::array(), {{"count", true}}}));

  ScriptedCaller failing;
  // Throws for the count query alone and serves rows as usual, so a known total from this caller
  // shows that no count was needed.
  failing.Handle("pool.snapshot.query", [rows = snapshotTable(60, {})](const core::Json& params) -> std::string {
    if (params[1].contains("count")) throw core::Error("[EFAULT] count failed");
    return pagedRows(rows, params);
  });
  // Capped to 1000, the first page is short: the total is known without a count.
  const core::Json capped = core::Parse(replyText(handleQuerySnapshots, failing, {{"limit", 5000}}));
  EXPECT_EQ(capped["snapshot_count"], 60);
  EXPECT_EQ(capped["total_snapshots"], 60);
  EXPECT_EQ(capped["note"], "limit was capped to 1000");

  // The page of 20 is full, so a count is tried and fails. The failure does not lose the rows: the
  // reply leaves out total_snapshots and says so in the note.
  const core::Json unknown20 = core::Parse(replyText(handleQuerySnapshots, failing, {{"limit", 20}}));
  EXPECT_FALSE(unknown20.contains("total_snapshots"));
  EXPECT_EQ(unknown20["note"], "Snapshot total is unknown; the count query failed");
}

// Both held rows, 1500 and 2500, lie beyond the scan bound, so the reply is empty although matches
// exist. That is why the total is absent and the note says that the scan stopped early.
TEST(QuerySnapshots, HoldsOnlyScanStopsAfterAThousandRows) {
  ScriptedCaller caller;
  serveSnapshots(caller, snapshotTable(3000, {1500, 2500}));
  const core::Json reply = core::Parse(replyText(handleQuerySnapshots, caller, {{"holds_only", true}}));
  EXPECT_EQ(reply["snapshots"], core::Json::array());
  EXPECT_FALSE(reply.contains("total_snapshots"));
  EXPECT_EQ(reply["holds_filter"], "only snapshots with holds");
  EXPECT_EQ(reply["note"],
            "Stopped after scanning 1000 snapshots; more snapshots with holds may exist. Narrow the query with a pool "
            "or dataset filter");
  const auto pages = caller.ParamsOf("pool.snapshot.query");
  // Twenty pages of 50 make up the 1000 rows scanned. The first page sends no offset and the last
  // starts at 950.
  ASSERT_EQ(pages.size(), 20u);
  EXPECT_FALSE(pages[0][1].contains("offset"));
  EXPECT_EQ(pages[19][1]["offset"], 950);
  // Filtering on holds needs them in the rows, so they are requested even though include_holds was
  // not passed.
  EXPECT_EQ(pages[0][1]["extra"]["holds"], true);
}

TEST(QuerySnapshots, HoldsOnlyStopsOnceTheLimitIsMet) {
  std::set<int> held;
  // Marks the 25 even indexes from 0 to 48, all of which fit in the first page of 50.
  for (int i = 0; i < 25; ++i) held.insert(i * 2);
  ScriptedCaller big;
  serveSnapshots(big, snapshotTable(120, held));
  // The first page already has 25 matches for a limit of 10, so scanning stops after one call. Of
  // the 120 rows, 70 were not looked at, so no total can be given.
  const core::Json limited = core::Parse(replyText(handleQuerySnapshots, big, {{"holds_only", true}, {"limit", 10}}));
  EXPECT_EQ(limited["snapshot_count"], 10);
  EXPECT_FALSE(limited.contains("total_snapshots"));
  EXPECT_EQ(limited["note"], "Showing 10 snapshots with holds (limited)");
  EXPECT_EQ(big.ParamsOf("pool.snapshot.query").size(), 1u);

  ScriptedCaller small;
  serveSnapshots(small, snapshotTable(40, held));
  // With 40 rows the table ends within the first page. Only the held indexes 0 to 38 exist, which
  // makes 20, and because the whole table was seen that total can be reported beside the 10 shown.
  const core::Json complete =
      core::Parse(replyText(handleQuerySnapshots, small, {{"holds_only", true}, {"limit", 10}}));
  EXPECT_EQ(complete["snapshot_count"], 10);
  EXPECT_EQ(complete["total_snapshots"], 20);
  EXPECT_EQ(complete["note"], "Showing 10 of 20 snapshots (limited)");
}

// The pool is the part of the name before the first slash. For a root dataset such as "tank" there
// is no slash, and substr with npos returns the whole name.
core::Json datasetRow(const std::string& name, double used, bool encrypted = false) {
  return {{"name", name},
          {"type", "FILESYSTEM"},
          {"pool", name.substr(0, name.find('/'))},
          {"used", {{"parsed", used}, {"value", fmt::format("{}B", used)}}},
          {"encrypted", encrypted}};
}

void serveDatasets(ScriptedCaller& caller, const core::Json& rows) {
  caller.Handle("pool.dataset.query", [rows](const core::Json& params) { return pagedRows(rows, params); });
}

TEST(QueryDatasets, LimitsCountsAndNotes) {
  core::Json rows = core::Json::array();
  // The used size falls from 1200 to 1 as the index rises, so the rows are already in the default
  // order, largest first.
  for (int i = 0; i < 1200; ++i) rows.push_back(datasetRow(fmt::format("tank/d{:04d}", i), 1200 - i));
  ScriptedCaller caller;
  serveDatasets(caller, rows);
  const core::Json reply = core::Parse(replyText(handleQueryDatasets, caller, {{"pool", "tank"}}));
  EXPECT_EQ(reply["dataset_count"], 50);
  EXPECT_EQ(reply["total_datasets"], 1200);
  EXPECT_EQ(reply["pool_filter"], "tank");
  EXPECT_EQ(reply["note"], "Showing 50 of 1200 datasets (limited)");
  const auto calls = caller.ParamsOf("pool.dataset.query");
  // Two calls are enough. The second is limited to 50 rows, so the total of 1200 has to come from
  // the first, which carries the same type and pool filters.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0][0].dump(), R"([["type","in",["FILESYSTEM","VOLUME"]],["pool","=","tank"]])");
  EXPECT_EQ(calls[1].dump(),
            R"([[["type","in",["FILESYSTEM","VOLUME"]],["pool","=","tank"]],{"extra":{"retrieve_children":false,)"
            R"("properties":["used","available","usedbysnapshots","usedbydataset","usedbychildren","compression",)"
            R"("compressratio","dedup","quota","refquota","encryption","keystatus"],"retrieve_user_props":false},)"
            R"("limit":50,"order_by":["-used.parsed"]}])");

  ScriptedCaller capped;
  serveDatasets(capped, rows);
  // Being limited and being capped are separate facts: 5000 is cut to 1000, which is still short
  // of 1200, so both notes appear, joined by a semicolon.
  const core::Json all = core::Parse(replyText(handleQueryDatasets, capped, {{"limit", 5000}, {"order_by", "name"}}));
  EXPECT_EQ(all["dataset_count"], 1000);
  EXPECT_EQ(all["note"], "Showing 1000 of 1200 datasets (limited); limit was capped to 1000");
  EXPECT_EQ(capped.ParamsOf("pool.dataset.query")[1][1]["order_by"], core::Json::array({"name"}));
}

// Only direct children count. tank has tank/a and tank/ab, so 2; tank/a has b and c, so 2, without
// its grandchild tank/a/b/c. tank/ab must not count under tank/a, which a plain prefix match
// without the slash would get wrong.
TEST(QueryDatasets, CountsChildrenAndFiltersEncrypted) {
  const core::Json rows =
      core::Json::array({datasetRow("tank", 100), datasetRow("tank/a", 50), datasetRow("tank/a/b", 10),
                         datasetRow("tank/a/c", 10), datasetRow("tank/a/b/c", 5), datasetRow("tank/ab", 1)});
  ScriptedCaller caller;
  serveDatasets(caller, rows);
  const core::Json reply = core::Parse(replyText(handleQueryDatasets, caller, core::Json::object()));
  std::vector<std::string> order;
  for (const auto& d : reply["datasets"])
    order.push_back(d["name"].get<std::string>() + ":" + std::to_string(d["children_count"].get<int>()));
  EXPECT_EQ(order,
            (std::vector<std::string>{"tank:2", "tank/a:2", "tank/a/b:1", "tank/a/c:0", "tank/a/b/c:0", "tank/ab:0"}));
  EXPECT_FALSE(reply.contains("note"));

  ScriptedCaller none;
  none.Handle("pool.dataset.query", [rows](const core::Json& params) {
    // The row query carries the encrypted filter: nothing matches.
    return params[0].size() == 2 ? std::string("[]") : pagedRows(rows, params);
  });
  // The row query's filters are the type clause and the encrypted clause, so the list has two
  // entries and the fake answers with an empty page. The total must be 0 as well, not the six
  // datasets that exist.
  const core::Json encrypted = core::Parse(replyText(handleQueryDatasets, none, {{"encrypted_only", true}}));
  EXPECT_EQ(encrypted, core::Json({{"dataset_count", 0}, {"datasets", core::Json::array()}, {"total_datasets", 0}}));
  EXPECT_EQ(none.ParamsOf("pool.dataset.query")[1][0][1], core::Json::array({"encrypted", "=", true}));
}

// An empty pool list is a valid answer and is written as "[]". The params check pins the number of
// selected fields, so adding or removing one means updating the count here.
TEST(QueryPools, ShapesEveryPoolAndAnswersAnEmptyList) {
  ScriptedCaller empty;
  empty.Reply("pool.query", core::Json::array());
  EXPECT_EQ(replyText(handleQueryPools, empty, core::Json::object()), "[]");
  const core::Json params = empty.ParamsOf("pool.query").at(0);
  EXPECT_EQ(params[1]["select"].size(), 22u);
  EXPECT_EQ(params[1]["extra"], (core::Json{{"is_upgraded", true}}));

  ScriptedCaller caller;
  // Shows that fields are allow-listed: secret_field is dropped even if the appliance sends it.
  // autotrim is flattened from its parsed wrapper to the plain value "on".
  caller.Reply("pool.query",
               core::Json::array({{{"name", "tank"}, {"secret_field", 1}, {"autotrim", {{"parsed", "on"}}}}}));
  EXPECT_EQ(replyText(handleQueryPools, caller, core::Json::object()),
            "[\n  {\n    \"autotrim\": \"on\",\n    \"name\": \"tank\"\n  }\n]");

  ScriptedCaller bad;
  // An object where a list is expected must raise an error that names the mismatch, rather than be
  // shown as a single pool.
  bad.Reply("pool.query", core::Json{{"name", "tank"}});
  try {
    replyText(handleQueryPools, bad, core::Json::object());
    // Reached only if the step did not throw; without it, a reply that was wrongly accepted would
    // pass unnoticed.
    FAIL();
  } catch (const core::Error& e) {
    EXPECT_EQ(e.message(), "failed to parse pools: reply is an object, not a list of objects");
  }
}

}  // namespace
}  // namespace tools

// Through CallTool against the simulated appliance.
#include "storage_fixture.h"

namespace storagetest {
namespace {

using PoolTools = StorageTools;

// Applies the allow-list to nested data too: unavail_disk is absent from a data vdev and size from
// its stats. The last check shows that a tool without arguments refuses an unknown one before
// anything runs, instead of ignoring it.
TEST_F(PoolTools, QueryPoolsShowsEveryPoolAllowListed) {
  const Json pools = callJson("query_pools");
  ASSERT_EQ(pools.size(), 3u);
  EXPECT_EQ(pools[1]["name"], "backup");
  EXPECT_EQ(pools[1]["status"], "DEGRADED");
  EXPECT_EQ(pools[2]["scan"]["function"], "RESILVER");
  EXPECT_EQ(pools[0]["autotrim"], "off");
  EXPECT_TRUE(pools[0]["scan"]["end_time"].is_string());
  EXPECT_FALSE(pools[0]["topology"]["data"][0].contains("unavail_disk"));
  EXPECT_FALSE(pools[0]["topology"]["data"][0]["stats"].contains("size"));
  EXPECT_EQ(refusal("query_pools", {{"verbose", true}}),
            "invalid arguments for tool query_pools: unknown argument \"verbose\" (this tool takes no arguments); "
            "nothing was executed");
}

TEST_F(PoolTools, QueryDatasetsKeepsPoolsApartAndShowsEncryption) {
  Json rows = storage_->datasets.Snapshot();
  // Adds a copy of the first dataset under a pool named tank2. Its name starts with "tank", so a
  // filter that matched by prefix would let it into the tank results and raise the total above 8.
  rows.push_back(rows[0]);
  rows.back()["name"] = "tank2";
  rows.back()["pool"] = "tank2";
  // The edits were made to a local copy, so they have to be written back before the tool is
  // called.
  storage_->datasets.Replace(rows);
  const Json tank = callJson("query_datasets", {{"pool", "tank"}, {"order_by", "name"}});
  EXPECT_EQ(tank["total_datasets"], 8);
  for (const auto& d : tank["datasets"]) EXPECT_EQ(d["pool"], "tank");
  const Json encrypted = callJson("query_datasets", {{"encrypted_only", true}});
  ASSERT_EQ(encrypted["dataset_count"], 2);
  EXPECT_EQ(encrypted["total_datasets"], 2);
  // A locked dataset reports locked and leaves out key_loaded, while the unlocked one at index 0
  // reports key_loaded as true.
  const Json& vault = encrypted["datasets"][1];
  EXPECT_EQ(vault["name"], "tank/secure/vault");
  EXPECT_EQ(vault["locked"], true);
  EXPECT_FALSE(vault.contains("key_loaded"));
  EXPECT_EQ(vault["quota"], "100.00G");
  EXPECT_EQ(encrypted["datasets"][0]["key_loaded"], true);
  EXPECT_EQ(refusal("query_datasets", {{"order_by", "size"}}),
            "invalid arguments for tool query_datasets: order_by must be one of \"used\", \"available\", \"name\"; "
            "nothing was executed");
}

// Holds stay out of a plain reply, but holds_only shows them without include_holds being set.
TEST_F(PoolTools, QuerySnapshotsShowsHoldsOnlyWhenAsked) {
  const Json plain = callJson("query_snapshots", {{"dataset", "tank/shares/docs"}});
  EXPECT_EQ(plain["snapshot_count"], 8);
  EXPECT_EQ(plain["total_snapshots"], 8);
  for (const auto& s : plain["snapshots"]) EXPECT_FALSE(s.contains("holds"));
  const Json held = callJson("query_snapshots", {{"holds_only", true}, {"order_by", "created"}});
  ASSERT_EQ(held["snapshot_count"], 2);
  // rfind with position 0 can match only at the start of the string, so this is a prefix test on
  // the name.
  EXPECT_EQ(held["snapshots"][0]["snapshot_name"].get<std::string>().rfind("repl-", 0), 0u);
  EXPECT_EQ(held["snapshots"][0]["holds"], Json::array({"keep", "replication"}));
  EXPECT_EQ(held["snapshots"][1]["snapshot_name"], "manual-before-migration");
  EXPECT_EQ(held["total_snapshots"], 2);
  // No order is given, so names come in descending order and index 1 relies on that. The suffix
  // "nightly" is not a time, so the date taken from the name has no time part.
  const Json byName = callJson("query_snapshots", {{"pool", "backup"}});
  const Json& legacy = byName["snapshots"][1];
  EXPECT_EQ(legacy["snapshot_name"], "2024-01-15_nightly");
  EXPECT_EQ(legacy["created_date"], "2024-01-15");
  EXPECT_EQ(legacy["created_source"], "snapshot_name");
}

}  // namespace
}  // namespace storagetest
