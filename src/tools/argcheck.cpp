#include "tools/argcheck.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "internal/core/text.h"
#include "tools/members.h"

namespace tools {

const re2::RE2& argNamePattern() {
  static const re2::RE2 pattern("^[A-Za-z0-9_.-]+$");
  return pattern;
}

const std::set<std::string, std::less<>>& nullKeptArguments() {
  static const std::set<std::string, std::less<>> keys = {"dry_run", "confirm"};
  return keys;
}

namespace {

// Bounds on what a refusal echoes back: argument names and enum lists end up
// in a reply to the model, and a caller can send arbitrarily many or long names.
constexpr size_t kMaxShownNameBytes = 64;
constexpr size_t kMaxShownNames = 10;
constexpr size_t kMaxEnumValues = 12;

// The member of a schema when it is an object; null otherwise.
const core::Json* objectMember(const core::Json& schema, std::string_view key) {
  if (!schema.is_object()) return nullptr;
  auto it = schema.find(key);
  if (it == schema.end() || !it->is_object()) return nullptr;
  return &*it;
}

// A key is caller input: only short, plain names are written into a message,
// so a crafted key cannot put its own text into the refusal.
bool validShownName(std::string_view key) {
  return key.size() <= kMaxShownNameBytes && re2::RE2::FullMatch(key, argNamePattern());
}

// A value's location for messages: "arguments" at the top, then options.size
// or tags[2].
struct argPath {
  // The links point up into the callers' stack frames: a path costs nothing
  // during the walk and is turned into text only when a message needs it.
  const argPath* parent = nullptr;
  std::string_view key;
  long long index = -1;
};

argPath child(const argPath* path, std::string_view key) { return argPath{path, key, -1}; }
argPath item(const argPath* path, long long i) { return argPath{path, {}, i}; }

std::string pathText(const argPath* path) {
  if (path == nullptr) return "arguments";
  if (path->index >= 0) return fmt::format("{}[{}]", pathText(path->parent), path->index);
  // A key unfit to echo keeps its place in the path without its text.
  std::string key = validShownName(path->key) ? std::string(path->key) : "(field with invalid characters)";
  // Top-level names stand alone ("size", not "arguments.size").
  if (path->parent == nullptr) return key;
  return pathText(path->parent) + "." + key;
}

// Numbers: integers, doubles and raw number text, when finite.
std::optional<double> jsonNumber(const core::Json& v) {
  if (!core::IsNumber(v)) return std::nullopt;
  // Raw number text such as 1e999 reads as infinity; it is no number to compare
  // with a bound, so it fails the type check instead.
  std::optional<double> d = core::NumberValue(v);
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

// A numeric schema keyword; one of another type is ignored like an unknown one.
std::optional<double> schemaNumber(const core::Json& schema, std::string_view key) {
  const core::Json* m = member(schema, key);
  return m ? jsonNumber(*m) : std::nullopt;
}

// Bounds are printed without exponent, so a schema's 1e3 reads as 1000.
std::string formatSchemaNumber(double d) { return core::ShortestFixed(d); }

std::vector<std::string> schemaRequired(const core::Json& schema) {
  std::vector<std::string> names;
  const core::Json* req = member(schema, "required");
  if (req == nullptr || !req->is_array()) return names;
  // Entries that are not names are skipped: a malformed schema never makes a
  // check fail except with its own message.
  for (const auto& e : *req) {
    if (e.is_string()) names.push_back(e.get<std::string>());
  }
  return names;
}

bool matchesTypeName(std::string_view name, const core::Json& value) {
  if (name == "null") return value.is_null();
  if (name == "boolean") return value.is_boolean();
  // Any finite number without a fraction is an integer: clients send 5.0 for 5,
  // and the wire does not tell the two apart.
  if (name == "integer") {
    std::optional<double> d = jsonNumber(value);
    return d && std::trunc(*d) == *d;
  }
  if (name == "number") return jsonNumber(value).has_value();
  if (name == "string") return value.is_string();
  if (name == "array") return value.is_array();
  if (name == "object") return value.is_object();
  // An unknown type name matches nothing, so such a value is always refused.
  return false;
}

bool matchesSchemaType(const core::Json& type, const core::Json& value) {
  if (type.is_string()) return matchesTypeName(type.get_ref<const std::string&>(), value);
  // A list of names (["string", "null"]) accepts a value that fits any of them.
  if (type.is_array()) {
    for (const auto& t : type) {
      if (t.is_string() && matchesTypeName(t.get_ref<const std::string&>(), value)) return true;
    }
  }
  return false;
}

std::string describeTypeName(std::string_view name) {
  if (name == "null") return "null";
  if (name == "array") return "an array";
  if (name == "object") return "an object";
  // The booleans and integers spell out what they accept, as the usual mistakes
  // are a quoted "true" and a fraction.
  if (name == "boolean") return "a boolean (true or false)";
  if (name == "integer") return "an integer (a whole number)";
  return "a " + std::string(name);
}

std::string describeSchemaType(const core::Json& type) {
  if (type.is_string()) return describeTypeName(type.get_ref<const std::string&>());
  if (type.is_array()) {
    std::string out;
    for (const auto& t : type) {
      if (!t.is_string()) continue;
      if (!out.empty()) out += " or ";
      out += describeTypeName(t.get_ref<const std::string&>());
    }
    return out;
  }
  // A type keyword that is neither a name nor a list.
  return "of the declared type";
}

bool typeHasInteger(const core::Json& type) {
  if (type.is_string()) return type.get_ref<const std::string&>() == "integer";
  if (type.is_array()) {
    for (const auto& t : type) {
      if (t.is_string() && t.get_ref<const std::string&>() == "integer") return true;
    }
  }
  return false;
}

// An integer bounded at both ends is described as its whole range, for a wrong
// type as for a crossed bound, so one message gives the complete rule.
std::string boundedIntegerText(const core::Json* type, const core::Json& schema) {
  if (type == nullptr || !typeHasInteger(*type)) return "";
  std::optional<double> lo = schemaNumber(schema, "minimum");
  std::optional<double> hi = schemaNumber(schema, "maximum");
  if (!lo || !hi) return "";
  return fmt::format("an integer from {} to {}", formatSchemaNumber(*lo), formatSchemaNumber(*hi));
}

// The plain printed form of a value: true, <nil>, map[a:1], [1 2].
std::string plainText(const core::Json& v) {
  if (v.is_null()) return "<nil>";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_string()) return v.get<std::string>();
  if (std::optional<double> d = core::NumberValue(v)) return core::FormatDouble(*d);
  std::string out;
  if (v.is_array()) {
    out = "[";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ' ';
      out += plainText(v[i]);
    }
    return out + "]";
  }
  if (v.is_object()) {
    // Members in key order: the text must not depend on how the caller ordered them.
    std::map<std::string, const core::Json*> members;
    for (auto it = v.begin(); it != v.end(); ++it) members[it.key()] = &it.value();
    out = "map[";
    bool first = true;
    for (const auto& [k, m] : members) {
      if (!first) out += ' ';
      first = false;
      out += k + ":" + plainText(*m);
    }
    return out + "]";
  }
  return "";
}

// The allowed values as a message shows them: texts quoted, numbers short, and
// only the first kMaxEnumValues before a count of the rest.
std::string enumList(const core::Json& values) {
  std::string out;
  size_t shown = 0;
  for (const auto& v : values) {
    if (shown == kMaxEnumValues) break;
    if (shown > 0) out += ", ";
    if (v.is_string()) {
      out += core::Quote(v.get_ref<const std::string&>());
    } else if (std::optional<double> d = jsonNumber(v)) {
      out += formatSchemaNumber(*d);
    } else {
      out += plainText(v);
    }
    ++shown;
  }
  if (values.size() > kMaxEnumValues) out += fmt::format(", and {} more", values.size() - kMaxEnumValues);
  return out;
}

bool inEnum(const core::Json& values, const core::Json& value) {
  return std::any_of(values.begin(), values.end(), [&](const core::Json& e) { return schemaEqual(e, value); });
}

// Code points, an invalid byte counting as one.
// minLength and maxLength count characters, not bytes, so a name in a non-Latin
// script is measured the way its author sees it.
size_t characterCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    const auto lead = static_cast<unsigned char>(s[i]);
    // The length the lead byte announces; a cut or malformed sequence falls back to
    // one byte, so the count always advances and never reads past the end.
    size_t len = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
    if (len > 1 && (i + len > s.size() || !core::ValidUtf8(s.substr(i, len)))) len = 1;
    i += len;
  }
  return count;
}

// Compiled patterns, shared by every tool thread; a pattern that does not
// compile is not stored.
class patternCache {
 public:
  std::shared_ptr<const re2::RE2> get(const std::string& pattern) {
    // Fast path under the shared lock: once the schemas' patterns are warm, every
    // check is a lookup that other tool threads can do at the same time.
    {
      std::shared_lock lock(mu_);
      auto it = compiled_.find(pattern);
      if (it != compiled_.end()) return it->second;
    }
    // Compiled outside the lock so a slow compile does not stall other lookups.
    re2::RE2::Options options;
    // RE2 would report a bad pattern on standard error, outside the process logger;
    // the check reports it in its own message instead.
    options.set_log_errors(false);
    auto re = std::make_shared<const re2::RE2>(pattern, options);
    // Not stored: the caller refuses the value, which is the only answer a broken
    // pattern can give.
    if (!re->ok()) return nullptr;
    std::unique_lock lock(mu_);
    // Another thread may have stored the same pattern meanwhile; the first entry
    // wins, and both compiled the same text.
    return compiled_.try_emplace(pattern, std::move(re)).first->second;
  }

 private:
  std::shared_mutex mu_;  // guards compiled_
  std::unordered_map<std::string, std::shared_ptr<const re2::RE2>> compiled_;
};

// One cache for the process: patterns come only from the tool schemas, fixed at
// start-up, so it stays small and needs no eviction.
std::shared_ptr<const re2::RE2> schemaPattern(const std::string& pattern) {
  static patternCache cache;
  return cache.get(pattern);
}

// Objects and lists recurse back into violation.
std::string violation(const argPath* path, const core::Json& schema, const core::Json* value, bool topLevel);

// The first violation inside an object: missing required members first, then
// members in name order, so the same input always yields the same message.
std::string objectViolation(const argPath* path, const core::Json& schema, const core::Json& object) {
  for (const std::string& name : schemaRequired(schema)) {
    const core::Json* m = member(object, name);
    // Null optional members were dropped before this runs, so a null still here is
    // a required member without a value.
    if (m == nullptr || m->is_null()) {
      argPath at = child(path, name);
      return pathText(&at) + " is required";
    }
  }
  std::vector<std::string_view> names;
  for (auto it = object.begin(); it != object.end(); ++it) names.push_back(it.key());
  std::sort(names.begin(), names.end());
  const core::Json* properties = objectMember(schema, "properties");
  const core::Json* additional = member(schema, "additionalProperties");
  for (std::string_view name : names) {
    argPath at = child(path, name);
    const core::Json* memberSchema = properties ? objectMember(*properties, name) : nullptr;
    if (memberSchema == nullptr) {
      // An undeclared member with no additionalProperties rule is not checked; at
      // the top level validateArgs already refused unknown names.
      if (additional == nullptr || !(additional->is_boolean() || additional->is_object())) continue;
      if (additional->is_boolean()) {
        if (additional->get<bool>()) continue;
        if (path == nullptr) continue;  // unknown top-level names were refused before
        return pathText(&at) + " is not an allowed field";
      }
      // An additionalProperties schema applies to every undeclared member.
      memberSchema = additional;
    }
    std::string v = violation(&at, *memberSchema, &object.find(name).value(), false);
    if (!v.empty()) return v;
  }
  return "";
}

std::string stringViolation(const std::string& where, const core::Json& schema, const std::string& text) {
  const size_t n = characterCount(text);
  if (std::optional<double> lo = schemaNumber(schema, "minLength"); lo && static_cast<double>(n) < *lo) {
    return fmt::format("{} must be at least {} characters long", where, formatSchemaNumber(*lo));
  }
  if (std::optional<double> hi = schemaNumber(schema, "maxLength"); hi && static_cast<double>(n) > *hi) {
    return fmt::format("{} must be at most {} characters long", where, formatSchemaNumber(*hi));
  }
  const core::Json* pattern = member(schema, "pattern");
  if (pattern != nullptr && pattern->is_string()) {
    const std::string& p = pattern->get_ref<const std::string&>();
    std::shared_ptr<const re2::RE2> re = schemaPattern(p);
    // Patterns are unanchored as in JSON Schema (schemas anchor with ^ and $
    // themselves). A pattern that does not compile refuses every value rather than
    // letting one through unchecked.
    if (!re || !re2::RE2::PartialMatch(text, *re)) {
      return fmt::format("{} does not match the required pattern {}", where, p);
    }
  }
  return "";
}

std::string numberViolation(const std::string& where, const core::Json& schema, double v) {
  std::optional<double> lo = schemaNumber(schema, "minimum");
  std::optional<double> hi = schemaNumber(schema, "maximum");
  const bool below = lo && v < *lo;
  const bool above = hi && v > *hi;
  if (!below && !above) return "";
  // For a bounded integer the message names the whole range, whichever end was
  // crossed.
  std::string bounded = boundedIntegerText(member(schema, "type"), schema);
  if (!bounded.empty()) return where + " must be " + bounded;
  if (below) return fmt::format("{} must be at least {}", where, formatSchemaNumber(*lo));
  return fmt::format("{} must be at most {}", where, formatSchemaNumber(*hi));
}

// The first violation of schema by value at path, or empty. value is null for
// an absent top-level argument object; every nested call passes a value.
std::string violation(const argPath* path, const core::Json& schema, const core::Json* value, bool topLevel) {
  if (!schema.is_object()) return "";
  // Statics, so an absent value can be pointed at without a per-call temporary.
  static const core::Json kNull;
  static const core::Json kEmptyObject = core::Json::object();
  const core::Json* type = member(schema, "type");
  // A missing top-level object is no type error: a call without arguments stands
  // for {}, and its required members are reported by name below.
  if (type != nullptr && (value != nullptr || !topLevel) && !matchesSchemaType(*type, value ? *value : kNull)) {
    std::string bounded = boundedIntegerText(type, schema);
    return pathText(path) + " must be " + (bounded.empty() ? describeSchemaType(*type) : bounded);
  }
  if (value == nullptr) value = topLevel ? &kEmptyObject : &kNull;

  // enum and const come before the structure: their message lists the accepted
  // values, which says more than a nested complaint would.
  if (const core::Json* values = member(schema, "enum"); values != nullptr && values->is_array()) {
    if (!inEnum(*values, *value)) return pathText(path) + " must be one of " + enumList(*values);
  }
  if (const core::Json* constant = member(schema, "const"); constant != nullptr) {
    if (!schemaEqual(*constant, *value)) return pathText(path) + " must be " + enumList(core::Json::array({*constant}));
  }

  if (value->is_object()) return objectViolation(path, schema, *value);
  if (value->is_array()) {
    const core::Json* items = objectMember(schema, "items");
    // Without an items schema the elements are not checked.
    if (items == nullptr) return "";
    for (size_t i = 0; i < value->size(); ++i) {
      argPath at = item(path, static_cast<long long>(i));
      std::string v = violation(&at, *items, &(*value)[i], false);
      if (!v.empty()) return v;
    }
    return "";
  }
  if (value->is_string()) return stringViolation(pathText(path), schema, value->get_ref<const std::string&>());
  if (std::optional<double> d = jsonNumber(*value)) return numberViolation(pathText(path), schema, *d);
  return "";
}

}  // namespace

bool schemaEqual(const core::Json& a, const core::Json& b) {
  if (core::IsNumber(a)) {
    std::optional<double> x = jsonNumber(a);
    std::optional<double> y = jsonNumber(b);
    return x && y && *x == *y;
  }
  if (a.is_null()) return b.is_null();
  if (a.is_string()) return b.is_string() && a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
  if (a.is_boolean()) return b.is_boolean() && a.get<bool>() == b.get<bool>();
  return false;
}

void validateArgs(std::string_view name, const core::Json& args, const core::Json& schema) {
  // No arguments, nothing unknown.
  if (!args.is_object() || args.empty()) return;
  // A schema that admits undeclared members has no unknown names.
  if (const core::Json* additional = member(schema, "additionalProperties");
      additional != nullptr && ((additional->is_boolean() && additional->get<bool>()) || additional->is_object())) {
    return;
  }
  const core::Json* properties = objectMember(schema, "properties");
  std::vector<std::string> unknown;
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (properties == nullptr || !properties->contains(it.key())) unknown.push_back(it.key());
  }
  if (unknown.empty()) return;
  // Sorted so that the message does not depend on the order the client sent.
  std::sort(unknown.begin(), unknown.end());

  std::vector<std::string> shown;
  size_t hidden = 0;
  // Names that could carry anything are counted, not echoed: the text goes back
  // to the model.
  for (const std::string& key : unknown) {
    if (re2::RE2::FullMatch(key, argNamePattern())) {
      shown.push_back(key);
    } else {
      ++hidden;
    }
  }

  std::string shownPart;
  for (size_t i = 0; i < shown.size() && i < kMaxShownNames; ++i) {
    if (i > 0) shownPart += ", ";
    std::string key = shown[i];
    // A long but plain name is cut, not hidden: its start is enough to recognise it.
    if (key.size() > kMaxShownNameBytes) key = key.substr(0, kMaxShownNameBytes) + "...";
    shownPart += core::Quote(key);
  }
  if (shown.size() > kMaxShownNames) shownPart += fmt::format(", and {} more", shown.size() - kMaxShownNames);
  std::string hiddenPart;
  if (hidden > 0) hiddenPart = fmt::format("{} {} with invalid characters", hidden, hidden == 1 ? "key" : "keys");

  std::string detail;
  if (!shown.empty()) {
    detail = " " + shownPart;
    if (!hiddenPart.empty()) detail += " and " + hiddenPart;
  } else {
    detail = ": " + hiddenPart;
  }

  // The declared names are listed so the caller can fix the call in one step.
  std::vector<std::string> declared;
  if (properties != nullptr) {
    for (auto it = properties->begin(); it != properties->end(); ++it) declared.push_back(it.key());
  }
  std::sort(declared.begin(), declared.end());
  std::string valid = "this tool takes no arguments";
  if (!declared.empty()) {
    valid = "valid arguments: ";
    for (size_t i = 0; i < declared.size(); ++i) {
      if (i > 0) valid += ", ";
      valid += declared[i];
    }
  }

  throw core::Error(fmt::format("invalid arguments for tool {}: unknown {}{} ({}); nothing was executed", name,
                                unknown.size() == 1 ? "argument" : "arguments", detail, valid));
}

std::optional<core::Json> dropNullsInObject(const core::Json& schema, const core::Json& object, bool topLevel) {
  if (!object.is_object() || object.empty()) return std::nullopt;
  const core::Json* properties = objectMember(schema, "properties");
  if (properties == nullptr || properties->empty()) return std::nullopt;
  const std::vector<std::string> required = schemaRequired(schema);
  auto isRequired = [&](const std::string& key) {
    return std::find(required.begin(), required.end(), key) != required.end();
  };

  std::optional<core::Json> out;
  // Copied on the first change only: most calls carry no nulls and the input is
  // returned as it is.
  auto copy = [&]() -> core::Json& {
    if (!out) out = object;
    return *out;
  };
  for (auto it = object.begin(); it != object.end(); ++it) {
    const core::Json* propSchema = objectMember(*properties, it.key());
    // Undeclared members were refused before, or are admitted and not looked into.
    if (propSchema == nullptr) continue;
    if (!it.value().is_null()) {
      if (std::optional<core::Json> changed = dropNullsInValue(*propSchema, it.value())) {
        copy()[it.key()] = std::move(*changed);
      }
      continue;
    }
    // A required null stays so the value check reports the member as required; a
    // null dry_run or confirm stays so the boolean check refuses it instead of
    // treating it as absent.
    if (isRequired(it.key()) || (topLevel && nullKeptArguments().count(it.key()) > 0)) continue;
    copy().erase(it.key());
  }
  return out;
}

std::optional<core::Json> dropNullsInValue(const core::Json& schema, const core::Json& value) {
  if (value.is_object()) return dropNullsInObject(schema, value, false);
  if (!value.is_array()) return std::nullopt;
  const core::Json* items = objectMember(schema, "items");
  if (items == nullptr) return std::nullopt;
  std::optional<core::Json> out;
  // Elements are cleaned inside but never removed: the list's length and
  // positions stay the caller's.
  for (size_t i = 0; i < value.size(); ++i) {
    if (std::optional<core::Json> changed = dropNullsInValue(*items, value[i])) {
      if (!out) out = value;
      (*out)[i] = std::move(*changed);
    }
  }
  return out;
}

core::Json dropNullOptionals(const core::Json& schema, const core::Json& args) {
  std::optional<core::Json> cleaned = dropNullsInObject(schema, args, true);
  return cleaned ? std::move(*cleaned) : args;
}

std::string schemaViolation(const core::Json& schema, const core::Json* value) {
  return violation(nullptr, schema, value, true);
}

void validateArgValues(std::string_view name, const core::Json& args, const core::Json& schema) {
  std::string v = violation(nullptr, schema, &args, true);
  if (!v.empty()) throw core::Error(fmt::format("invalid arguments for tool {}: {}; nothing was executed", name, v));
}

}  // namespace tools
