#include "tasks/jobsummary.h"

#include <gtest/gtest.h>

#include "internal/core/text.h"
#include "redact/redact.h"

namespace tasks {
namespace {

// Plain words without anything secret-looking, exactly n bytes long.
std::string words(size_t n) {
  std::string s;
  while (s.size() < n) s += "lorem ipsum dolor sit amet ";
  s.resize(n);
  return s;
}

size_t compactSize(const core::Json& v) { return encodeJson(v)->size(); }

// v as written when its object keys are in byte order.
std::string sortedText(const core::Json& v) { return core::EncodeCompact(core::Parse(core::EncodeCompact(v))); }

TEST(TruncateText, CutsAtCharacterBoundaries) {
  // One-, two-, three- and one-byte characters: 7 bytes.
  const std::string mixed =
      "a\xC3\xA9\xE2\x82\xAC"
      "b";
  struct Case {
    std::string in;
    size_t max;
    std::string want;
    bool cut;
  };
  const Case cases[] = {
      {mixed, 7, mixed, false},
      {mixed, 8, mixed, false},
      {mixed, 6, "a\xC3\xA9\xE2\x82\xAC", true},
      {mixed, 5, "a\xC3\xA9", true},
      {mixed, 4, "a\xC3\xA9", true},
      {mixed, 3, "a\xC3\xA9", true},
      {mixed, 2, "a", true},
      {mixed, 0, "", true},
      {"\xF0\x9F\x98\x80", 3, "", true},  // a four-byte character does not fit
      {"", 0, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << core::Quote(c.in) << " to " << c.max);
    auto got = TruncateText(c.in, c.max);
    EXPECT_EQ(got.text, c.want);
    EXPECT_EQ(got.cut, c.cut);
  }
}

TEST(BoundText, CutsTheRedactedText) {
  const std::string secret = "Sup3rSecretValue-0123456789abcdef";
  const std::string s = "password=" + secret;
  const std::string redacted = redact::Text(s);
  ASSERT_EQ(redacted.find(secret), std::string::npos);
  ASSERT_LT(redacted.size(), s.size());

  // Only the redaction made it short enough: not cut.
  auto whole = BoundText(s, redacted.size());
  EXPECT_EQ(whole.text, redacted);
  EXPECT_FALSE(whole.cut);

  auto cut = BoundText(s, 12);
  EXPECT_EQ(cut.text, redacted.substr(0, 12));
  EXPECT_TRUE(cut.cut);
}

TEST(BoundResult, KeepsSmallResultsWholeAndRedacted) {
  core::Json v = {{"password", "hunter2-hunter2"}, {"pool", "tank"}};
  auto got = BoundResult(v);
  ASSERT_TRUE(got.value);
  EXPECT_EQ(*got.value, redact::Value(v));
  EXPECT_EQ(got.value->at("pool"), "tank");
  EXPECT_NE(got.value->at("password"), "hunter2-hunter2");
  EXPECT_FALSE(got.truncated);
  EXPECT_EQ(got.sizeBytes, static_cast<int64_t>(compactSize(v)));  // measured before redaction

  auto none = BoundResult(nullptr);
  EXPECT_FALSE(none.value);
  EXPECT_FALSE(none.truncated);
  EXPECT_EQ(none.sizeBytes, 0);
}

TEST(BoundResult, CutsAtExactlyTheLimit) {
  // ["..."] is the text plus 4 bytes.
  core::Json atLimit = core::Json::array({words(4092)});
  ASSERT_EQ(compactSize(atLimit), 4096u);
  auto whole = BoundResult(atLimit);
  ASSERT_TRUE(whole.value);
  EXPECT_EQ(*whole.value, atLimit);
  EXPECT_FALSE(whole.truncated);
  EXPECT_EQ(whole.sizeBytes, 4096);

  core::Json over = core::Json::array({words(4093)});
  auto cut = BoundResult(over);
  ASSERT_TRUE(cut.value);
  EXPECT_EQ(*cut.value, encodeJson(over)->substr(0, 4096));
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.sizeBytes, 4097);
}

TEST(BoundResult, LongListBecomesCutJsonText) {
  // ["<4000 bytes>","<993 bytes>"] is 5000 bytes; byte 4096 is the second
  // byte of an e-acute, so the cut moves back one byte.
  core::Json list = core::Json::array();
  list.push_back(words(4000));
  std::string tail(90, 'x');
  for (int i = 0; i < 451; ++i) tail += "\xC3\xA9";
  list.push_back(tail + "y");
  const std::string full = *encodeJson(list);
  ASSERT_EQ(full.size(), 5000u);
  auto got = BoundResult(list);
  ASSERT_TRUE(got.value);
  EXPECT_EQ(*got.value, full.substr(0, 4095));
  EXPECT_TRUE(got.truncated);
  EXPECT_EQ(got.sizeBytes, 5000);
}

TEST(BoundResult, BigApplicationBecomesItsSummary) {
  core::Json app = {{"name", "web"}, {"state", "RUNNING"}, {"version", "1.0.2"}, {"notes", words(6000)}};
  auto got = BoundResult(app);
  ASSERT_TRUE(got.value);
  EXPECT_EQ(*got.value, core::Parse(R"({"name":"web","state":"RUNNING","version":"1.0.2"})"));
  EXPECT_TRUE(got.truncated);
  EXPECT_EQ(got.sizeBytes, static_cast<int64_t>(compactSize(app)));
}

TEST(SummarizeApp, KeepsTwentyContainersAndCountsAll) {
  core::Json details = core::Json::array();
  details.push_back("not a container");
  for (int i = 0; i < 25; ++i) {
    details.push_back({{"service_name", "svc" + std::to_string(i)},
                       {"image", "img:" + std::to_string(i)},
                       {"state", "running"},
                       {"port", 80}});
  }
  details[1].erase("image");
  core::Json app = {{"name", "web"},
                    {"state", "RUNNING"},
                    {"id", nullptr},
                    {"human_version", words(300)},
                    {"upgrade_available", true},
                    {"config", {{"secret", "x"}}},
                    {"active_workloads", {{"container_details", details}}}};
  core::Json got = SummarizeApp(app);
  ASSERT_EQ(got["containers"].size(), 20u);
  EXPECT_EQ(got["container_count"], 26);
  EXPECT_EQ(got["containers"][0], core::Parse(R"({"image":null,"service_name":"svc0","state":"running"})"));
  EXPECT_EQ(got["containers"][19]["service_name"], "svc19");
  EXPECT_EQ(got["human_version"], words(256));
  EXPECT_EQ(got["upgrade_available"], true);
  EXPECT_FALSE(got.contains("id"));
  EXPECT_FALSE(got.contains("config"));

  core::Json noContainers = {
      {"name", "web"}, {"state", "STOPPED"}, {"active_workloads", {{"container_details", core::Json::array({1, 2})}}}};
  EXPECT_EQ(SummarizeApp(noContainers),
            core::Parse(R"({"container_count":2,"containers":[],"name":"web","state":"STOPPED"})"));
}

TEST(SummarizeJob, CopiesBoundsAndFormatsTheJob) {
  core::Json job = core::Parse(R"({
    "id": 7, "method": "pool.scrub.scrub", "state": "FAILED", "description": null,
    "arguments": ["tank"], "progress": {"percent": 42.5, "description": "", "extra": 1},
    "time_started": {"$date": 1748765000000}, "time_finished": "not a time",
    "exception": "", "result": "0123456789"
  })");
  job["error"] = words(2500);
  core::Json want = core::Parse(R"({
    "id": 7, "method": "pool.scrub.scrub", "state": "FAILED", "progress": {"percent": 42.5},
    "time_started": "2025-06-01T08:03:20Z", "time_finished": "not a time",
    "error_truncated": true, "result": "0123456789", "result_truncated": false
  })");
  want["error"] = words(2000);
  // Written like a decoded map: keys in byte order.
  EXPECT_EQ(core::EncodeCompact(SummarizeJob(job)), sortedText(want));
}

TEST(SummarizeJob, AppResultBecomesAppSummary) {
  core::Json app = {{"name", "web"}, {"state", "RUNNING"}, {"notes", "n"}};
  core::Json job = {{"id", 3},
                    {"state", "SUCCESS"},
                    {"result", app},
                    {"progress", {{"description", "Upgrading password=hunter2-hunter2"}}}};
  core::Json got = SummarizeJob(job);
  EXPECT_EQ(got["app"], core::Parse(R"({"name":"web","state":"RUNNING"})"));
  EXPECT_EQ(got["result_truncated"], true);
  EXPECT_EQ(got["result_size_bytes"], compactSize(app));
  EXPECT_FALSE(got.contains("result"));
  EXPECT_EQ(got["progress"]["description"], redact::Text("Upgrading password=hunter2-hunter2"));
}

TEST(FitJobSummary, CutsLongDescriptionFirst) {
  core::Json m = {{"id", 1}, {"state", "RUNNING"}, {"description", words(10000)}};
  FitJobSummary(m);
  EXPECT_EQ(
      m, core::Json({{"description", words(1024)}, {"description_truncated", true}, {"id", 1}, {"state", "RUNNING"}}));
}

TEST(FitJobSummary, DropsMembersInOrderWhenCutsDoNotSuffice) {
  // app is too big on its own, and the text cuts do not touch its members.
  core::Json m = {{"id", 1},
                  {"state", "SUCCESS"},
                  {"method", "app.upgrade"},
                  {"error", words(3000)},
                  {"app", {{"name", "web"}, {"notes", words(5000)}}}};
  FitJobSummary(m);
  EXPECT_EQ(m, core::Json({{"error", words(128)},
                           {"error_truncated", true},
                           {"id", 1},
                           {"method", "app.upgrade"},
                           {"state", "SUCCESS"},
                           {"summary_truncated", true}}));

  // Something no step can shrink: only id, state and the flag remain.
  core::Json hopeless = {{"id", 1}, {"state", "SUCCESS"}, {"method", "m"}, {"other", words(5000)}};
  FitJobSummary(hopeless);
  EXPECT_EQ(hopeless, core::Json({{"id", 1}, {"state", "SUCCESS"}, {"summary_truncated", true}}));
}

TEST(FitJobSummary, ShrinksResultAndContainersStepByStep) {
  core::Json containers = core::Json::array();
  for (int i = 0; i < 20; ++i) containers.push_back({{"image", words(150)}, {"service_name", "s"}, {"state", "x"}});
  core::Json m = {{"id", 1},
                  {"state", "SUCCESS"},
                  {"result", {{"rows", core::Json::array({words(600)})}}},
                  {"app", {{"name", "web"}, {"containers", containers}, {"container_count", 20}}}};
  const size_t resultSize = compactSize(m["result"]);
  FitJobSummary(m);
  // The containers alone are over 3000 bytes: they go at the 256-byte step.
  EXPECT_EQ(m["app"], core::Json({{"container_count", 20}, {"name", "web"}}));
  EXPECT_EQ(m["result"], encodeJson(core::Json({{"rows", core::Json::array({words(600)})}}))->substr(0, 256));
  EXPECT_EQ(m["result_truncated"], true);
  EXPECT_EQ(m["result_size_bytes"], resultSize);
  EXPECT_FALSE(m.contains("summary_truncated"));
}

}  // namespace
}  // namespace tasks
