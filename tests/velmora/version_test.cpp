#include "velmora/version.h"

#include <gtest/gtest.h>

#include <limits>

namespace velmora {
namespace {

TEST(ParseVersionTest, FindsTheFirstDottedRelease) {
  struct Case {
    std::string in;
    int64_t major, minor, patch;
    std::string raw;
  };
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const Case cases[] = {
      {"25.10.1", 25, 10, 1, "25.10.1"},
      {" v25.10\n", 25, 10, 0, "v25.10"},
      {"V26.0", 26, 0, 0, "V26.0"},
      {"Velmora-SCALE-25.04.2-MASTER", 25, 4, 2, "Velmora-SCALE-25.04.2-MASTER"},
      {"build 7 release 25.10.", 25, 10, 0, "build 7 release 25.10."},
      {"99999999999999999999.1", kMax, 1, 0, "99999999999999999999.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Version v = ParseVersion(c.in);
    EXPECT_EQ(v.Major, c.major);
    EXPECT_EQ(v.Minor, c.minor);
    EXPECT_EQ(v.Patch, c.patch);
    EXPECT_EQ(v.Raw, c.raw);
  }
  for (const auto& [in, want] : {std::pair<std::string, std::string>{"  ", "empty version"},
                                 {"unknown", "not a Velmora version"},
                                 {"25", "not a Velmora version"},
                                 {"25.x", "not a Velmora version"}}) {
    SCOPED_TRACE(in);
    try {
      ParseVersion(in);
      ADD_FAILURE() << "parsed";
    } catch (const core::Error& e) {
      EXPECT_EQ(e.message(), want);
    }
  }
}

TEST(VersionTest, PrintsAndOrders) {
  EXPECT_EQ(Version{}.String(), "0.0");
  EXPECT_EQ((Version{25, 10, 1, ""}).String(), "25.10.1");
  EXPECT_EQ(MinSupportedVersion.String(), "25.10");
  EXPECT_TRUE(Version{}.IsZero());
  EXPECT_FALSE((Version{0, 0, 0, "x"}).IsZero());
  EXPECT_FALSE((Version{25, 10, 0, "25.10"}).Less(Version{25, 10, 0, "25.10.0"}));
  EXPECT_TRUE((Version{25, 4, 2, ""}).Less(MinSupportedVersion));
  EXPECT_TRUE((Version{25, 10, 0, ""}).Less(Version{25, 10, 1, ""}));
  EXPECT_FALSE((Version{26, 0, 0, ""}).Less(MinSupportedVersion));
}

TEST(SystemInfoVersionTest, RefusesMissingAndUnparsableVersions) {
  const std::string couldNotRead =
      "Velmora version could not be read from system.info; Velmora 25.10 or later is required";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"version": "25.10.1"})", "25.10.1"},
      {R"({"hostname": "nas"})", couldNotRead},
      {R"({"version": null})", couldNotRead},
      {R"({"version": 25.1})", couldNotRead},
      {R"({"version": "  "})", couldNotRead},
      {R"(["25.10"])", couldNotRead},
      {R"(not json)", couldNotRead},
      {R"({"version": " unknown "})",
       "Velmora  unknown  is not supported: the version could not be parsed; Velmora 25.10 or later is required"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    try {
      EXPECT_EQ(parseSystemInfoVersion(in).String(), want);
    } catch (const UnsupportedVersionError& e) {
      EXPECT_EQ(e.message(), want);
      EXPECT_TRUE(e.Parsed().IsZero());
    }
  }
  UnsupportedVersionError old("25.04.2", Version{25, 4, 2, "25.04.2"});
  EXPECT_EQ(old.message(), "Velmora 25.04.2 is not supported; Velmora 25.10 or later is required");
}

}  // namespace
}  // namespace velmora
