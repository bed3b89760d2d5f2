// Arbitrary JSON arguments against representative tool schemas and every
// registered tool's schema, checked the way a tool call checks them: the
// name check, null removal, the value check. Nothing may crash, and every
// refusal must be one of the fixed message forms. The document is also
// tried as a schema, so no schema content can make a check fail another way.
#include <re2/re2.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "families/register.h"
#include "internal/core/errors.h"
#include "internal/core/json.h"
#include "tools/argcheck.h"

namespace {

// The name goes into the refusal text, and both expected forms accept only lowercase letters and
// underscores there.
struct namedSchema {
  std::string name;
  core::Json schema;
};

std::vector<namedSchema> representativeSchemas() {
  // Between them these use required fields, enums, patterns, type unions, nested objects and
  // lists, and the three uses of additionalProperties: false, true and a schema. "odd" and
  // "broken" are deliberately malformed, with a numeric type and an unclosed pattern, and the
  // checks must cope with those too.
  std::vector<namedSchema> out = {
      {"query_pools", core::Parse(R"({"type":"object","properties":{}})")},
      {"query_jobs", core::Parse(R"({"type":"object","properties":{
          "state":{"type":"string","default":"all"},"method":{"type":"string"},
          "limit":{"type":"integer","default":50,"minimum":1,"maximum":9999}}})")},
      {"query_shares", core::Parse(R"({"type":"object","properties":{
          "share_type":{"type":"string","enum":["smb","nfs","all"]}}})")},
      {"delete_app", core::Parse(R"({"type":"object","required":["app_name"],"properties":{
          "app_name":{"type":"string","minLength":1,"maxLength":40,"pattern":"^[a-z0-9]([a-z0-9-]*[a-z0-9])?$"},
          "remove_images":{"type":"boolean"},"dry_run":{"type":"boolean"},
          "confirmation_token":{"type":"string"}}})")},
      {"create_dataset", core::Parse(R"({"type":"object","required":["name"],"properties":{
          "name":{"type":"string","pattern":"^[A-Za-z0-9_./-]+$"},
          "type":{"type":"string","enum":["FILESYSTEM","VOLUME"]},
          "volsize":{"type":["integer","null"],"minimum":1,"maximum":1e18},
          "options":{"type":"object","additionalProperties":false,"properties":{
              "compression":{"type":"string","enum":["lz4","zstd","off"]},
              "quota":{"type":"number","minimum":0},
              "acl":{"type":"array","items":{"type":"object","required":["tag"],"properties":{
                  "tag":{"type":"string"},"perms":{"type":"array","items":{"type":"string","maxLength":8}}}}}}},
          "labels":{"type":"object","additionalProperties":{"type":"string","maxLength":16}},
          "level":{"enum":[1,2.5,"x",null,true,{"a":1},[1]]},"fixed":{"const":"yes"},
          "odd":{"type":7},"broken":{"type":"string","pattern":"(["},"dry_run":{"type":"boolean"}}})")},
      {"open", core::Parse(R"({"type":"object","additionalProperties":true,"properties":{"a":{"type":"string"}}})")},
  };
  try {
    // Only the listing is read from this registry, which is built from null pointers. If that
    // throws a core::Error, fuzzing goes on with the six schemas above.
    std::unique_ptr<tools::Registry> registry = families::NewRegistry(nullptr, nullptr);
    for (const auto& tool : registry->ListTools()) out.push_back({tool.name, tool.inputSchema});
  } catch (const core::Error& e) {
    std::fprintf(stderr, "registry schemas unavailable: %s\n", e.what());
  }
  std::fprintf(stderr, "argcheck_fuzz: %zu schemas\n", out.size());
  return out;
}

const re2::RE2& unknownForm() {
  // Accepts, for example: invalid arguments for tool query_pools: unknown argument "foo" (this
  // tool takes no arguments); nothing was executed. Keys with invalid characters may only be
  // counted, not quoted.
  static const re2::RE2 re(
      R"re((?s)^invalid arguments for tool [a-z_]+: unknown arguments?)re"
      R"re((?: "[^\n]*|: \d+ keys? with invalid characters))re"
      R"re( \((?:valid arguments: [^\n]*|this tool takes no arguments)\); nothing was executed$)re");
  return re;
}

const re2::RE2& valueForm() {
  // The second and third pieces match the path to the field, such as options.acl[0].tag, followed
  // by a reason such as "is required". A name that is too long or has other characters must appear
  // as the fixed bracketed phrase. With (?s), the text after "must be" may span lines.
  static const re2::RE2 re(
      R"((?s)^invalid arguments for tool [a-z_]+: )"
      R"((?:arguments|[A-Za-z0-9_.-]{1,64}|\(field with invalid characters\)))"
      R"((?:\.(?:[A-Za-z0-9_.-]{1,64}|\(field with invalid characters\))|\[\d+\])*)"
      R"( (?:must be .*|is required|is not an allowed field|does not match the required pattern .*))"
      R"(; nothing was executed$)");
  return re;
}

void expectForm(const re2::RE2& form, const core::Error& e) {
  if (!re2::RE2::FullMatch(e.message(), form)) {
    std::fprintf(stderr, "unexpected refusal text: %s\n", e.what());
    std::abort();
  }
}

// Each stage has its own refusal form, so a value message from the name check aborts as well. A
// name refusal ends the check, since the later stages run only on arguments whose names passed.
void check(const std::string& name, const core::Json& schema, const core::Json& args) {
  try {
    tools::validateArgs(name, args, schema);
  } catch (const core::Error& e) {
    expectForm(unknownForm(), e);
    return;
  }
  // Outside both try blocks: null removal has no permitted refusal, so an exception here ends the
  // run.
  core::Json cleaned = tools::dropNullOptionals(schema, args);
  try {
    tools::validateArgValues(name, cleaned, schema);
  } catch (const core::Error& e) {
    expectForm(valueForm(), e);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and reused, so the registry is listed once per process.
  static const std::vector<namedSchema> schemas = representativeSchemas();
  std::optional<core::Json> doc = core::TryParse(std::string_view(reinterpret_cast<const char*>(data), size));
  // Input that is not JSON has nothing to check.
  if (!doc) return 0;
  for (const auto& s : schemas) check(s.name, s.schema, *doc);
  // The document as a schema, against itself and against a fixed call.
  static const core::Json fixedArgs = core::Parse(R"({"name":"tank","limit":5,"tags":["a",null],"x":{"y":null}})");
  check("as_schema", *doc, *doc);
  // The fixed call has a null inside a list and another inside an object, so null removal meets
  // both under whatever schema the input describes.
  check("as_schema", *doc, fixedArgs);
  return 0;
}
