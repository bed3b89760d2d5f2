// docs/TOOLS-REFERENCE.md lists every tool of the program's registry once,
// with the safety class the registry gives it (read, write or destructive),
// and nothing else: a tool added, renamed or reclassified without its page
// line fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "families/register.h"
#include "mcp/types.h"
#include "tools/registry.h"

namespace familiestest {
namespace {

using ClassByTool = std::map<std::string, std::string>;

// The class a client reads from the annotations; a tool without them is
// reported as such.
std::string classOf(const mcp::Tool& tool) {
  if (!tool.annotations) return "(no annotations)";
  if (tool.annotations->readOnlyHint) return "read";
  return tool.annotations->destructiveHint ? "destructive" : "write";
}

// The page's table rows "| `name` | class | ... |"; a name listed twice
// comes back as the class "(listed twice)".
ClassByTool pageClasses(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
  static const std::regex row(R"(^\| `([a-z0-9_]+)` \| *([^|]*[^| ]) *\|)");
  ClassByTool out;
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, row)) continue;
    auto [it, fresh] = out.emplace(m[1], m[2]);
    if (!fresh) it->second = "(listed twice)";
  }
  return out;
}

TEST(ToolsReference, ListsEveryRegisteredToolWithItsClass) {
  const std::unique_ptr<tools::Registry> registry = families::NewRegistry(nullptr, nullptr);
  ClassByTool registered;
  for (const mcp::Tool& tool : registry->ListTools()) registered[tool.name] = classOf(tool);
  const ClassByTool page = pageClasses(VELMORA_TOOLS_REFERENCE);

  std::ostringstream diff;
  for (const auto& [name, cls] : registered) {
    auto it = page.find(name);
    if (it == page.end()) {
      diff << "  " << name << ": registered as " << cls << ", missing from the page\n";
    } else if (it->second != cls) {
      diff << "  " << name << ": registered as " << cls << ", the page says " << it->second << "\n";
    }
  }
  for (const auto& [name, cls] : page) {
    if (registered.count(name) == 0) diff << "  " << name << ": on the page as " << cls << ", not registered\n";
  }
  EXPECT_TRUE(diff.str().empty()) << VELMORA_TOOLS_REFERENCE << " is out of step with the registry:\n" << diff.str();
}

}  // namespace
}  // namespace familiestest
