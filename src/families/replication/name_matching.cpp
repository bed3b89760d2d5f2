#include "families/replication/name_matching.h"

#include <re2/re2.h>

#include <charconv>
#include <map>
#include <string>

#include "families/replication/replication.h"
#include "internal/core/text.h"
#include "tools/members.h"

namespace tools {
namespace {

// Directive byte -> the expression of what it writes; built at program
// start and only read afterwards.
const std::map<char, std::string_view> kNamingSchemaDirectives = {
    {'Y', R"(\d{4})"},     {'y', R"(\d{2})"}, {'m', R"(\d{2})"}, {'d', R"(\d{2})"},
    {'H', R"(\d{2})"},     {'M', R"(\d{2})"}, {'S', R"(\d{2})"}, {'j', R"(\d{3})"},
    {'z', R"([+-]\d{4})"}, {'s', R"(\d+)"},   {'%', "%"},
};

// The length of the UTF-8 character that begins with lead (1 for a byte
// that begins none; the schema was checked to be UTF-8 before).
size_t utf8Length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

std::shared_ptr<const RE2> compile(const std::string& expression) {
  // A bad user pattern is reported by returning null; RE2 must not write it
  // to the log on its own.
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(expression, options);
  if (!re->ok()) return nullptr;
  return re;
}

}  // namespace

std::shared_ptr<const RE2> namingSchemaRegexp(std::string_view schema) {
  // A pattern over bytes that are not UTF-8 would not compile; such a schema
  // names no snapshot this system can make.
  if (!core::ValidUtf8(schema)) return nullptr;
  std::string expression = "^";
  std::string literal;
  const auto flush = [&] {
    expression += RE2::QuoteMeta(literal);
    literal.clear();
  };
  const auto& directives = kNamingSchemaDirectives;
  for (size_t i = 0; i < schema.size();) {
    // A lone "%" at the very end has no directive and is kept as a literal.
    if (schema[i] == '%' && i + 1 < schema.size()) {
      flush();
      const char next = schema[i + 1];
      if (const auto it = directives.find(next); it != directives.end()) {
        expression += it->second;
        i += 2;
      } else {
        // An unknown directive writes something; the whole character after
        // "%" goes with it, so a multi-byte one is never split.
        expression += ".+?";
        i += 1 + std::min(utf8Length(static_cast<unsigned char>(next)), schema.size() - i - 1);
      }
      continue;
    }
    literal += schema[i];
    ++i;
  }
  flush();
  expression += "$";
  return compile(expression);
}

bool patternMatches(const std::shared_ptr<const RE2>& pattern, std::string_view name) {
  // A schema that did not compile matches nothing rather than everything.
  return pattern != nullptr && RE2::FullMatch(name, *pattern);
}

bool NameMatcher::operator()(std::string_view name) const {
  for (const auto& p : patterns_) {
    if (patternMatches(p, name)) return true;
  }
  return false;
}

std::optional<NameMatcher> replicationNameMatcher(const core::Json& row) {
  // A name pattern replaces the schemas altogether.
  if (const std::string regex = textOrEmpty(row, "name_regex"); !regex.empty()) {
    // The group keeps a top-level alternation inside the anchors, so the
    // whole name must match.
    auto re = compile("^(?:" + regex + ")$");
    if (re == nullptr) return std::nullopt;
    return NameMatcher({std::move(re)});
  }
  std::vector<std::shared_ptr<const RE2>> patterns;
  for (const char* key : {"also_include_naming_schema", "naming_schema"}) {
    for (const auto& schema : stringList(member(row, key))) patterns.push_back(namingSchemaRegexp(schema));
  }
  if (const core::Json* tasks = member(row, "periodic_snapshot_tasks"); tasks != nullptr && tasks->is_array()) {
    for (const auto& t : *tasks) {
      if (const std::string schema = textOrEmpty(t, "naming_schema"); !schema.empty()) {
        patterns.push_back(namingSchemaRegexp(schema));
      }
    }
  }
  // Neither a pattern nor a schema: no name can be judged, and the caller
  // decides what that means.
  if (patterns.empty()) return std::nullopt;
  return NameMatcher(std::move(patterns));
}

std::optional<uint64_t> snapshotTxg(const core::Json& row) {
  std::string text = textOrEmpty(row, "createtxg");
  // A plain listing carries createtxg at the top; a query that asked for
  // extra properties nests it under properties.createtxg.value.
  if (text.empty()) {
    if (const core::Json* props = mapField(row, "properties")) {
      if (const core::Json* txg = mapField(*props, "createtxg")) text = textOrEmpty(*txg, "value");
    }
  }
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  // from_chars refuses signs and trailing text, so a garbled value yields no
  // txg instead of a wrong one.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace tools
