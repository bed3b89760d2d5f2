// search_app_catalog and get_app_catalog_details through CallTool against
// the simulated catalog, and the schema summaries behind the details.
#include "families/apps/catalog.h"

#include <gtest/gtest.h>

#include "apps_fixture.h"
#include "sim/values.h"

namespace appstest {
namespace {

using Catalog = AppsTools;

// Gives "train/name" strings in reply order, so one comparison checks which apps matched, their
// trains and their sequence. The reply is const, so "apps" has to be present: a const lookup can't
// insert a missing key.
std::vector<std::string> found(const Json& reply) {
  std::vector<std::string> out;
  for (const auto& app : reply["apps"])
    out.push_back(app["train"].get<std::string>() + "/" + app["name"].get<std::string>());
  return out;
}

TEST_F(Catalog, SearchSendsTheFiltersAndShapesTheRows) {
  const Json all = callJson("search_app_catalog");
  // With no arguments, an empty filter list and a limit of 20 go out. The one-element vector also
  // pins that exactly one request was made.
  EXPECT_EQ(paramsOf("app.available"), std::vector<Json>{Json::array({Json::array(), {{"limit", 20}}})});
  EXPECT_EQ(all["count"], 10);
  EXPECT_EQ(all["note"], "Use get_app_catalog_details to view detailed information about a specific app");
  EXPECT_EQ(all["apps"][0], (Json{{"categories", {"media"}},
                                  {"description", "Streams your films, series and music to every screen in the house."},
                                  {"installed", true},
                                  {"name", "mediaserver"},
                                  {"title", "Media Server"},
                                  {"train", "stable"},
                                  {"version", "1.5.0"}}));

  // Forget the first search, or the one-element comparison below would see two requests.
  sim_.ClearRequests();
  const Json media = callJson("search_app_catalog", {{"query", "MEDIA"}, {"category", "media"}, {"limit", 500}});
  // The query travels as typed in a "Crin" filter on the name and still finds the lower-case
  // mediaserver. In these brace lists a three-element filter stays a JSON array, while a pair such
  // as {"limit", 500} becomes an object member.
  EXPECT_EQ(
      paramsOf("app.available"),
      std::vector<Json>{Json::array({{{"name", "Crin", "MEDIA"}, {"categories", "rin", "media"}}, {{"limit", 500}}})});
  EXPECT_EQ(found(media), std::vector<std::string>{"stable/mediaserver"});

  const Json community = callJson("search_app_catalog", {{"train", "community"}});
  EXPECT_EQ(found(community),
            (std::vector<std::string>{"community/cloudsuite", "community/photovault", "community/dnsfilter"}));
  EXPECT_EQ(community["apps"][0]["installed"], false);  // the installed cloudsuite came from stable
  EXPECT_EQ(community["apps"][1]["installed"], true);
  // An empty result is a plain sentence and not JSON, hence call instead of callJson.
  EXPECT_EQ(call("search_app_catalog", {{"query", "nothing-like-this"}}),
            "No apps found matching the search criteria.");
}

TEST_F(Catalog, SearchChecksTheTrainAndTheLimitItself) {
  EXPECT_FALSE(refusal("search_app_catalog", {{"limit", 0}}).empty());  // the schema's minimum
  try {
    // Calling the handler directly goes round CallTool, so the refusal comes from the handler's
    // own check. 0.5 is above zero but still below the minimum of 1.
    const tools::Env env{.ctx = core::Context::Background(), .caller = *client_};
    tools::handleSearchAppCatalog(env, {{"limit", 0.5}});
    ADD_FAILURE() << "limit 0.5 accepted";
  } catch (const core::Error& e) {
    EXPECT_EQ(e.message(), "limit must be at least 1; nothing was executed");
  }
  // Neither refused limit led to a catalog request.
  EXPECT_TRUE(paramsOf("app.available").empty());

  // Rows of other trains, and rows that are no objects, are dropped.
  sim_.SetHandler("app.available", [](const Json&, uint64_t) {
    // The only real row belongs to community, so a search for stable is left with nothing and
    // answers with the sentence.
    return Json::array({{{"name", "a"}, {"train", "community"}}, "junk", 7});
  });
  EXPECT_EQ(call("search_app_catalog", {{"train", "stable"}}), "No apps found matching the search criteria.");
  sim_.SetHandler("app.available", [](const Json&, uint64_t) { return Json::array({"junk", 7}); });
  // Without any filter the answer keeps its object shape: "apps" is null, not an empty list, and
  // the count is 0.
  EXPECT_EQ(callJson("search_app_catalog"), (Json{{"apps", nullptr},
                                                  {"count", 0},
                                                  {"note",
                                                   "Use get_app_catalog_details to view detailed information "
                                                   "about a specific app"}}));
}

TEST_F(Catalog, DetailsResolveTheTrainAndSummariseTheSchema) {
  const Json media = callJson("get_app_catalog_details", {{"app_name", "mediaserver"}});
  // The first request looks the app up by exact name to learn its train; that train then goes into
  // the details request checked next.
  EXPECT_EQ(paramsOf("app.available"),
            std::vector<Json>{Json::array({{{"name", "=", "mediaserver"}}, Json::object()})});
  EXPECT_EQ(paramsOf("catalog.get_app_details"),
            std::vector<Json>{Json::array({"mediaserver", {{"train", "stable"}}})});
  EXPECT_EQ(media["train"], "stable");
  // The list of trains appears only when there is a choice to make: mediaserver has one train,
  // cloudsuite below has two.
  EXPECT_FALSE(media.contains("available_trains"));
  EXPECT_EQ(media["storage_hints"],
            (Json{{"detected_volumes", {"config", "media"}},
                  {"recommendation", "Create datasets following pattern: /mnt/<pool>/apps/<appname>/<volume_name>"}}));
  EXPECT_EQ(media["defaults"], (Json{{"resources", {{"limits", {{"cpus", 4}, {"memory", 8192}}}}},
                                     {"run_as", {{"group", 568}, {"user", 568}}}}));
  EXPECT_EQ(media["schema"]["group_count"], 5);
  const Json& tz = media["schema"]["questions_by_group"]["App Configuration"][0];
  // A long enum is cut to its count and three examples. Twelve values are shortened here, while
  // the ten in SummariesAndDefaults are kept whole.
  EXPECT_EQ(tz["schema"]["enum"]["count"], 12);
  EXPECT_EQ(tz["schema"]["enum"]["examples"].size(), 3u);
  EXPECT_TRUE(media["readme_preview"].get<std::string>().starts_with("# Media Server"));

  const Json cloud = callJson("get_app_catalog_details", {{"app_name", "cloudsuite"}});
  EXPECT_EQ(cloud["available_trains"], Json::array({"stable", "community"}));
  EXPECT_EQ(cloud["train_note"],
            "App is in several catalog trains; showing the stable train. Pass train to see another.");
  // An explicit train wins over the preference for stable.
  EXPECT_EQ(callJson("get_app_catalog_details", {{"app_name", "cloudsuite"}, {"train", "community"}})["train"],
            "community");

  // Flags that default to off drop the run-as and the limits defaults.
  EXPECT_FALSE(callJson("get_app_catalog_details", {{"app_name", "filesync"}}).contains("defaults"));
  // Stable is a preference, not a fixed default: photovault is missing there, as the next test
  // shows, so the look-up settles on community.
  EXPECT_EQ(callJson("get_app_catalog_details", {{"app_name", "photovault"}})["train"], "community");
}

TEST_F(Catalog, DetailsNameTheTrainThatLacksTheApp) {
  // The wording depends on the search made: without a train the message speaks of every train,
  // with one it names that train and advises passing another.
  EXPECT_EQ(refusal("get_app_catalog_details", {{"app_name", "nosuchapp"}}),
            "app \"nosuchapp\" was not found in any catalog train; use search_app_catalog to find available apps");
  EXPECT_EQ(refusal("get_app_catalog_details", {{"app_name", "photovault"}, {"train", "stable"}}),
            "app \"photovault\" was not found in the stable catalog train; use search_app_catalog to find the app "
            "and its train, then pass that train");
  // A failed look-up tries stable.
  sim_.SetHandler("app.available", [](const Json&, uint64_t) -> Json { sim::Fail("EFAULT", "catalog sync", 14); });
  sim_.ClearRequests();
  // dnsfilter is in community, so a refusal that names stable, which the caller never passed,
  // proves that the fallback was used.
  EXPECT_EQ(refusal("get_app_catalog_details", {{"app_name", "dnsfilter"}}),
            "app \"dnsfilter\" was not found in the stable catalog train; use search_app_catalog to find the app "
            "and its train, then pass that train");
}

TEST_F(Catalog, ReadmePreviewIsCutOnACharacter) {
  // One single-byte letter before two-byte characters puts each of them at an odd offset. The
  // character at offset 999 covers bytes 999 and 1000, so a cut after 1000 bytes would split it
  // and the preview has to stop at 999 bytes.
  std::string readme = "A";
  while (readme.size() < 1500) readme += "\xc3\xa9";  // é
  sim_.SetHandler("catalog.get_app_details", [readme](const Json&, uint64_t) {
    return Json{{"name", "x"}, {"app_readme", readme}};
  });
  const Json details = callJson("get_app_catalog_details", {{"app_name", "x"}, {"train", "stable"}});
  const std::string preview = details["readme_preview"];
  EXPECT_EQ(preview, readme.substr(0, 999) + "... (truncated)");
  // Details without a schema give a reply without the key, not an empty summary.
  EXPECT_FALSE(details.contains("schema"));
  // This readme names no known volume, so the general recommendation replaces the per-volume
  // pattern seen for mediaserver.
  EXPECT_EQ(details["storage_hints"]["recommendation"],
            "Default: Create /mnt/<pool>/apps/<appname>/data for general storage");
}

TEST(CatalogSchema, SummariesAndDefaults) {
  // Words match in either case and come back in an order other than that of the text: Redis is
  // mentioned first but listed second.
  EXPECT_EQ(tools::parseAppREADMEForStorageHints("Uses Redis storage and a MEDIA path; data alone is no hint"),
            (std::vector<std::string>{"media", "redis"}));
  Json values = Json::array();
  for (int i = 0; i < 10; ++i) values.push_back(i);
  // The label is a number, so the summary leaves it out, whereas a null default is kept because
  // the key is present. The two subquestions shrink to their count and a note.
  const Json q = {{"variable", "mode"},
                  {"label", 7},
                  {"schema", {{"type", "string"}, {"default", nullptr}, {"enum", values}, {"subquestions", {1, 2}}}}};
  EXPECT_EQ(tools::summarizeQuestion(q),
            (Json{{"variable", "mode"},
                  {"schema",
                   {{"type", "string"},
                    {"default", nullptr},
                    {"enum", values},
                    {"has_subquestions", 2},
                    {"subquestions_note", "Conditional fields - configure based on parent value"}}}}));

  auto attr = [](const std::string& name, Json def) {
    return Json{{"variable", name}, {"schema", {{"type", "int"}, {"default", def}}}};
  };
  // Only the attributes nested under limits count: gpus has a default of its own but sits beside
  // limits, and the expected result leaves it out.
  const Json resources = {
      {"variable", "resources"},
      {"schema",
       {{"attrs",
         {{{"variable", "limits"}, {"schema", {{"attrs", {attr("cpus", 2), attr("memory", 4096)}}}}},
          attr("gpus", "none")}}}}};
  const Json flagOff = {{"variable", "enable_resource_limits"}, {"schema", {{"default", false}}}};
  EXPECT_EQ(tools::extractSchemaDefaults({{"questions", {resources}}}),
            (Json{{"resources", {{"limits", {{"cpus", 2}, {"memory", 4096}}}}}}));
  // The same resources question yields nothing once its flag defaults to false, and the result is
  // then null, not an empty object.
  EXPECT_EQ(tools::extractSchemaDefaults({{"questions", {flagOff, resources}}}), nullptr);
  const Json runAs = {{"variable", "runAs"}, {"schema", {{"attrs", {attr("user", 568)}}}}};
  // This flag has no default at all. Only an explicit false switches a group off, so the run-as
  // defaults stay, under the question's own spelling "runAs".
  const Json runAsFlag = {{"variable", "run_as_custom_user"}, {"schema", {{"type", "boolean"}}}};
  EXPECT_EQ(tools::extractSchemaDefaults({{"questions", {runAsFlag, runAs}}}), (Json{{"runAs", {{"user", 568}}}}));
}

}  // namespace
}  // namespace appstest
