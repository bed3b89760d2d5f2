// The program's registry holds the monitoring tools, read-only by their
// catalogue rows.
#include "families/register.h"

#include <gtest/gtest.h>

#include "tools/registry.h"

namespace systemtest {
namespace {

TEST(SystemRegistration, TheMonitoringToolsAreRegisteredAsReadTools) {
  const std::unique_ptr<tools::Registry> registry = families::NewRegistry(nullptr, nullptr);
  const std::vector<std::string> names = {"get_system_metrics", "get_network_metrics", "get_disk_metrics",
                                          "get_arc_metrics",    "get_ups_metrics",     "query_vms"};
  std::map<std::string, mcp::Tool> listed;
  for (const auto& tool : registry->ListTools()) listed[tool.name] = tool;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    ASSERT_EQ(listed.count(name), 1u);
    ASSERT_TRUE(listed[name].annotations.has_value());
    EXPECT_TRUE(listed[name].annotations->readOnlyHint);
    EXPECT_FALSE(listed[name].inputSchema["properties"].contains("confirmation_token"));
    EXPECT_FALSE(listed[name].inputSchema.contains("required"));
  }
}

}  // namespace
}  // namespace systemtest
