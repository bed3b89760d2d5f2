/*
 * Checks how middleware records are cut down to listed fields before they are returned, so that an
 * unlisted member such as a secret does not get through. The basic step picks listed keys from one
 * object; the record simplifiers build on that idea, flatten property objects and walk nested
 * lists such as a pool's topology. Date objects are turned into UTC text along the way, and
 * separate helpers read creation times, whole numbers and ZFS property values. The tests are
 * mostly tables of JSON input and expected compact text, so they fix the key order as well as the
 * values.
 */
#include "tools/output_allowlist.h"

#include <gtest/gtest.h>

#include <cmath>

#include "internal/core/json.h"

namespace tools {
namespace {

core::Json J(std::string_view text) { return core::Parse(text); }
std::string C(const core::Json& v) { return core::EncodeCompact(v); }

struct Case {
  std::string input;
  std::string want;  // compact JSON
};

TEST(PickAllowedTest, KeepsListedKeysThatArePresent) {
  // A listed key with a null value counts as present and is kept, while a listed key that the
  // record lacks is not added.
  EXPECT_EQ(C(pickAllowed(J(R"({"name":"tank","secret":"x","id":1,"free":null})"), kPoolFields)),
            R"({"free":null,"id":1,"name":"tank"})");
  EXPECT_TRUE(pickAllowed(J(R"("tank")"), kPoolFields).is_null());
  EXPECT_TRUE(pickAllowedMap(J("[1]"), kPoolFields).is_null());
  // Here "not an object" and "null" are told apart: a text gives no result, whereas null gives a
  // result that holds null. A caller can thus drop the first and keep the second.
  EXPECT_FALSE(projectAllowedObject(J(R"("x")"), kPoolScanFields).has_value());
  EXPECT_TRUE(projectAllowedObject(J("null"), kPoolScanFields)->is_null());
  // Keys come out sorted even when the record was built in another order.
  core::Json built = core::Json::object();
  built["state"] = "ok";
  built["function"] = "SCRUB";
  EXPECT_EQ(C(pickAllowed(built, kPoolScanFields)), R"({"function":"SCRUB","state":"ok"})");
}

TEST(SimplifyPoolTest, AutotrimIsFlattenedOrRemoved) {
  // A scalar in parsed wins, then a scalar in value; a bare scalar passes through as it is.
  // rawvalue alone is not consulted. An empty want means that the autotrim member must be gone
  // from the result, not that it is null.
  const std::vector<Case> cases = {
      {R"({"parsed":true,"value":"on"})", "true"},
      {R"({"parsed":null,"value":"on"})", R"("on")"},
      {R"({"value":"off"})", R"("off")"},
      {R"({"rawvalue":"on"})", ""},
      {R"({"parsed":{"a":1}})", ""},
      {R"({"parsed":[1]})", ""},
      {"null", ""},
      {"[1]", ""},
      {R"("on")", R"("on")"},
      {"false", "false"},
      {"7", "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    core::Json pool = core::Json::object();
    pool["autotrim"] = J(c.input);
    core::Json got = simplifyPool(pool);
    if (c.want.empty()) {
      EXPECT_FALSE(got.contains("autotrim")) << C(got);
    } else {
      EXPECT_EQ(C(got.at("autotrim")), c.want);
    }
  }
}

TEST(SimplifyPoolTest, ScanExpandAndTopologyAreProjected) {
  // Mixes kept, unlisted and malformed members. The expand text is removed, the child "junk" is
  // skipped because it is no object, and stats that are null or text disappear. Topology groups
  // that are not lists become empty lists, while the unfamiliar group zz_custom is kept and its
  // entries are filtered like the others. Children are filtered at each nested level.
  const core::Json pool = J(R"({
    "name":"tank","guid":"1","raw_secret":"x",
    "scan":{"function":"SCRUB","state":"FINISHED","start_time":{"$date":1700000000000},
            "end_time":{"$date":1700000000},"extra":1},
    "expand":"not an object",
    "topology":{
      "data":[{"type":"MIRROR","name":"m0","unknown":1,"stats":{"read_errors":1,"write_errors":0,"checksum_errors":2,"size":9},
               "children":[{"type":"DISK","disk":"da0","stats":null,"children":[{"type":"DISK","x":1,"stats":"s"}]},"junk"]}],
      "cache":null, "log":"text", "zz_custom":[{"name":"c"}]}
  })");
  EXPECT_EQ(C(simplifyPool(pool)),
            R"({"guid":"1","name":"tank",)"
            R"("scan":{"end_time":"2023-11-14T22:13:20Z","function":"SCRUB","start_time":"2023-11-14T22:13:20Z",)"
            R"("state":"FINISHED"},)"
            R"("topology":{"cache":[],)"
            R"("data":[{"children":[{"children":[{"type":"DISK"}],"disk":"da0","type":"DISK"}],"name":"m0",)"
            R"("stats":{"checksum_errors":2,"read_errors":1,"write_errors":0},"type":"MIRROR"}],)"
            R"("log":[],"zz_custom":[{"name":"c"}]}})");
  // A null scan or expand stays as null, unlike the text in expand above, which removed the
  // member.
  EXPECT_EQ(C(simplifyPool(J(R"({"scan":null,"expand":null})"))), R"({"expand":null,"scan":null})");
  // A malformed topology is kept as null instead of being removed, which differs from how expand
  // is treated.
  EXPECT_EQ(C(simplifyPool(J(R"({"topology":"text"})"))), R"({"topology":null})");
  EXPECT_TRUE(simplifyPool(J("[]")).is_null());
}

TEST(SimplifyRecordTest, SharesAlertsAndUpdates) {
  // The options text is not passed on but replaced by null, so unfiltered content cannot slip
  // through in place of the expected object.
  EXPECT_EQ(C(simplifySMBShare(J(R"({"name":"s","auxsmbconf":"x","audit":null,"options":"o"})"))),
            R"({"audit":null,"name":"s","options":null})");
  EXPECT_EQ(C(simplifySMBShare(J(R"({"audit":{"enable":true,"other":1},"options":{"guestok":false,"aux":1}})"))),
            R"({"audit":{"enable":true},"options":{"guestok":false}})");
  EXPECT_EQ(C(simplifyNFSShare(J(R"({"path":"/mnt/a","hosts":["h"],"mystery":1})"))),
            R"({"hosts":["h"],"path":"/mnt/a"})");
  // Dates are converted inside args as well, at any depth shown here, while the unlisted key
  // member is dropped.
  EXPECT_EQ(C(simplifyAlert(J(
                R"({"uuid":"u","datetime":{"$date":1700000000000},"args":{"when":{"$date":1700000000}},"key":"k"})"))),
            R"({"args":{"when":"2023-11-14T22:13:20Z"},"datetime":"2023-11-14T22:13:20Z","uuid":"u"})");
  EXPECT_TRUE(simplifyAlert(J("null")).is_null());
  // A version given as plain text becomes null; just the object form is filtered and returned.
  EXPECT_EQ(C(simplifyAvailableVersion(J(R"({"train":"T","version":"25.10.1","status":"x"})"))),
            R"({"train":"T","version":null})");
  EXPECT_EQ(
      C(simplifyAvailableVersion(J(R"({"version":{"version":"25.10.1","release_notes_url":"u","checksum":"c"}})"))),
      R"({"version":{"release_notes_url":"u","version":"25.10.1"}})");
}

TEST(ReadableDatesTest, DateObjectsBecomeText) {
  // The unit follows from the size of the number: 1700000000 is read as seconds and 1700000000000
  // as milliseconds, both giving 22:13:20. The extra 999 milliseconds are cut, not rounded. An
  // object counts as a date only if $date is its sole member; with tz beside it, it stays an
  // object and its members are converted instead. Text that already holds a date keeps its offset.
  const std::vector<Case> cases = {
      {R"({"$date":1700000000})", R"("2023-11-14T22:13:20Z")"},
      {R"({"$date":1700000000000})", R"("2023-11-14T22:13:20Z")"},
      {R"({"$date":1700000000999})", R"("2023-11-14T22:13:20Z")"},
      {R"({"$date":"yesterday"})", R"("yesterday")"},
      {R"({"$date":1.5})", R"("1.5")"},
      {R"({"$date":null})", R"({"$date":null})"},
      {R"({"$date":1700000000,"tz":{"$date":1700000000}})", R"({"$date":1700000000,"tz":"2023-11-14T22:13:20Z"})"},
      {R"([{"when":{"$date":1700000000}},{"when":"2023-11-14T22:13:20+01:00"}])",
       R"([{"when":"2023-11-14T22:13:20Z"},{"when":"2023-11-14T22:13:20+01:00"}])"},
      {"null", "null"},
      {"42", "42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(C(readableDates(J(c.input))), c.want);
  }
  // The input is an object, but its conversion gives a text, and the map variant answers null for
  // a result that is not an object.
  EXPECT_TRUE(readableDatesMap(J(R"({"$date":1700000000})")).is_null());
  EXPECT_TRUE(readableDatesMap(J("[1]")).is_null());
}

TEST(DateTest, BootEnvAndSnapshotCreation) {
  DateText created = parseBootEnvCreated(J(R"({"$date":1700000000000})"));
  EXPECT_EQ(created.text, "2023-11-14T22:13:20Z");
  EXPECT_EQ(created.seconds, 1700000000);
  // A missing creation time yields empty text and 0 seconds rather than an error.
  DateText none = parseBootEnvCreated(nullptr);
  EXPECT_EQ(none.text, "");
  EXPECT_EQ(none.seconds, 0);

  struct SnapCase {
    std::string props;
    std::string text;
    int64_t seconds;
  };
  // A usable parsed date wins, so the rawvalue "1" in the second row is ignored. With parsed null
  // or unreadable, rawvalue is tried: "1700000000" is accepted but "5" is not. A creation that is
  // a bare text gives nothing, even if its digits would be a valid time.
  const std::vector<SnapCase> cases = {
      {R"({"creation":{"parsed":null,"rawvalue":"1700000000"}})", "2023-11-14T22:13:20Z", 1700000000},
      {R"({"creation":{"parsed":{"$date":1700000000000},"rawvalue":"1"}})", "2023-11-14T22:13:20Z", 1700000000},
      {R"({"creation":{"parsed":"junk","rawvalue":"1700000000"}})", "2023-11-14T22:13:20Z", 1700000000},
      {R"({"creation":{"parsed":"junk","rawvalue":"5"}})", "", 0},
      {R"({"creation":"1700000000"})", "", 0},
      {R"({})", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.props);
    DateText got = snapshotCreated(J(c.props));
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.seconds, c.seconds);
  }
}

TEST(ToIntTest, AcceptsWholeNumbersInRange) {
  core::ParseOptions raw;
  // Keeps the number as it was written, which is what the rows marked raw need: there 9000000000
  // and 1e3 are accepted, although 1e10 parsed the ordinary way is refused.
  raw.keepNumberText = true;
  struct IntCase {
    std::string name;
    core::Json value;
    std::optional<int64_t> want;
  };
  // The limit depends on how the number is stored. Floating-point and unsigned values must fit 32
  // signed bits, so 2147483647 passes and 2147483648 does not, while a signed 64-bit value such as
  // 2 to the power of 40 passes unchanged. Fractions, NaN, texts and booleans give no number.
  const std::vector<IntCase> cases = {
      {"json 7", J("7"), 7},
      {"50.0", J("50.0"), 50},
      {"50.5", J("50.5"), std::nullopt},
      {"1e10", J("1e10"), std::nullopt},
      {"-3e9", J("-3e9"), std::nullopt},
      {"2147483647.0", 2147483647.0, 2147483647},
      {"2147483648.0", 2147483648.0, std::nullopt},
      {"-2147483648.0", -2147483648.0, -2147483648},
      {"NaN", std::nan(""), std::nullopt},
      {"int64", int64_t{1} << 40, int64_t{1} << 40},
      {"uint small", uint64_t{2147483647}, 2147483647},
      {"uint large", uint64_t{2147483648}, std::nullopt},
      {"raw 9000000000", core::Parse("9000000000", raw), 9000000000},
      {"raw 1e3", core::Parse("1e3", raw), 1000},
      {"raw 2.5", core::Parse("2.5", raw), std::nullopt},
      {"text 7", "7", std::nullopt},
      {"true", true, std::nullopt},
      {"null", nullptr, std::nullopt},
      {"list", J("[7]"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toInt(c.value), c.want);
  }
}

TEST(ScalarTest, ScalarsAndPropertyValues) {
  for (std::string s : {"true", R"("x")", "1.5"}) EXPECT_TRUE(isScalarValue(J(s))) << s;
  for (std::string s : {"null", "[]", "{}"}) EXPECT_FALSE(isScalarValue(J(s))) << s;
  // A null parsed falls back to value, and with neither there is no result. Input that is not a
  // property object, such as the list below, is returned unchanged.
  EXPECT_EQ(C(*zfsPropValue(J(R"({"parsed":null,"value":"lz4"})"))), R"("lz4")");
  EXPECT_FALSE(zfsPropValue(J(R"({"parsed":null})")).has_value());
  EXPECT_EQ(C(*zfsPropValue(J("[1]"))), "[1]");
}

}  // namespace
}  // namespace tools
