// Feeds arbitrary bytes to Text, JSON and ToolOutput. None may crash, and for
// input that is one JSON document, JSON and ToolOutput must return one too.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "internal/core/json.h"
#include "redact/redact.h"

namespace {

bool isDocument(std::string_view s) {
  return core::TryParse(s, core::ParseOptions{.keepNumberText = true}).has_value();
}

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "redact_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)redact::Text(in);
  std::string json = redact::JSON(in);
  std::string tool = redact::ToolOutput(in);
  if (isDocument(in)) {
    check(isDocument(json), "JSON returned something that is not one JSON document");
    check(isDocument(tool), "ToolOutput returned something that is not one JSON document");
  }
  return 0;
}
