// Version gating: ranges of middleware releases per tool, and the gate of
// CallTool and the listing against the release the client is logged in to.
#include "tools/version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "registry_fixture.h"
#include "tools/record.h"

namespace toolstest {
namespace {

velmora::Version v(const std::string& text) { return velmora::ParseVersion(text); }

TEST(VersionRange, BoundsAreInclusive) {
  const tools::VersionRange range{.min = v("25.10"), .max = v("26.04")};
  // Availability is written as empty text, so one comparison covers both outcomes: a missing error
  // becomes "" before it is compared with want.
  struct Case {
    std::string version;
    std::string want;  // empty: available
  };
  // A release without a patch number compares equal to patch 0, so 25.10.0 passes a minimum of
  // 25.10. 26.04.1 is above a maximum of 26.04 and is refused. The message quotes the release text
  // as given, prefix and suffix included.
  const std::vector<Case> cases = {
      {"25.10", ""},
      {"25.10.0", ""},
      {"26.04", ""},
      {"26.04.1", "tool t is not available on Velmora 26.04.1 (requires 26.04 or earlier); nothing was executed"},
      {"25.04.2", "tool t is not available on Velmora 25.04.2 (requires 25.10 or later); nothing was executed"},
      {"VMOS-26.10-RC1",
       "tool t is not available on Velmora VMOS-26.10-RC1 (requires 26.04 or earlier); nothing "
       "was executed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    std::optional<core::Error> err = tools::versionRangeError("t", range, v(c.version));
    EXPECT_EQ(err ? err->message() : "", c.want);
  }
}

TEST(VersionRange, RecordsDefaultToTheMinimumRelease) {
  const tools::VersionRange r = tools::ToolRecord{}.versions;
  EXPECT_EQ(r.lower().String(), "25.10");
  // A zero maximum means no upper bound, which is why 99.1 passes below.
  EXPECT_TRUE(r.max.IsZero());
  EXPECT_FALSE(tools::versionRangeError("t", r, v("99.1")));
}

TEST_F(Fixture, OlderReleaseAfterReloginRefusesCallsButListsAll) {
  appliance.sim().SetVersion("25.04.2");
  appliance.client().Close();  // the next login reads the version again
  appliance.sim().ClearRequests();

  std::string err = callError("system_info", Json::object());
  EXPECT_EQ(err, "Velmora 25.04.2 is not supported; Velmora 25.10 or later is required");
  // The refusal comes before the tool's handler runs, so the handler has recorded nothing.
  EXPECT_TRUE(behaviour.seen.empty());
  EXPECT_EQ(registry.ListTools().size(), 7u);  // a release below the minimum hides nothing
}

TEST_F(Fixture, ClientWithoutVersionNeitherAsksNorRefuses) {
  std::unique_ptr<velmora::Client> fresh = appliance.newClient();
  tools::Registry r(fresh.get(), nullptr);
  addTestTools(r, behaviour);
  r.applySafety();
  // Requests made during setup are dropped here, so the final check sees those of CallTool alone.
  appliance.sim().ClearRequests();

  // This client has never logged in and so holds no release to compare. The gate lets the call
  // through instead of logging in just to find out.
  EXPECT_EQ(r.CallTool(core::Context::Background(), "system_info", Json::object()).Text(), "{}");
  EXPECT_TRUE(appliance.sim().Requests().empty());
}

}  // namespace
}  // namespace toolstest
