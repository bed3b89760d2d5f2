/*
 * Fetches lists from the middleware and turns loosely typed replies into rows, names, counts and
 * compact dataset records. Raw text goes through core::Parse or core::ParseKeeping, then a shape
 * check that reads null as empty and throws on a wrong kind. Field access rests on member, which
 * answers absence with a null pointer, so the typed readers built on it need no exceptions for
 * missing or mistyped fields. Dataset rows pass through simplifyDataset before sortDatasets,
 * because the sort reads the byte fields that simplifyDataset writes. No state is kept between
 * calls apart from constant tables.
 */
#include "tools/storage_helpers.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "internal/core/errors.h"
#include "tools/scrub_schedule.h"

namespace tools {
namespace {

// Each text carries its article so that it fits error messages such as "reply is a string, not an
// object". Integer, unsigned and floating-point values share the default case.
const char* kindName(const core::Json& v) {
  switch (v.type()) {
    case core::Json::value_t::null:
      return "null";
    case core::Json::value_t::boolean:
      return "a boolean";
    case core::Json::value_t::string:
      return "a string";
    case core::Json::value_t::array:
      return "a list";
    case core::Json::value_t::object:
      return "an object";
    default:
      return "a number";
  }
}

// The display value of a ZFS property object: value, else parsed.
core::Json displayValue(const core::Json& prop) {
  // A value that is present but null falls through to parsed: {"value": null, "parsed": 0} shows
  // 0. With neither member the result is null.
  if (const core::Json* v = member(prop, "value"); v != nullptr && !v->is_null()) return *v;
  if (const core::Json* p = member(prop, "parsed"); p != nullptr) return *p;
  return nullptr;
}

// The parsed member of a property object; null when the property is no
// object or lacks it.
core::Json parsedValue(const core::Json& record, std::string_view key) {
  const core::Json* prop = mapField(record, key);
  if (prop == nullptr) return nullptr;
  // A parsed member holding null and a missing one both come out as null, so callers need only one
  // is_null test.
  const core::Json* p = member(*prop, "parsed");
  return p != nullptr ? *p : core::Json(nullptr);
}

// The reference points into record, or at a static null that outlives the call. That null can go
// straight to displayValue, which finds no member in it and returns null.
const core::Json& propertyOf(const core::Json& record, std::string_view key) {
  static const core::Json kNull;
  const core::Json* prop = mapField(record, key);
  return prop != nullptr ? *prop : kNull;
}

// A row without a text name compares as the empty string and so sorts before named rows.
std::string nameText(const core::Json& row) { return textOrEmpty(row, "name"); }

}  // namespace

std::string marshalSorted(const core::Json& value) {
  core::EncodeOptions options;
  options.sortKeys = true;
  options.indent = true;
  return core::Encode(value, options);
}

// Rebuilds the value recursively: objects get their keys in byte order at each depth, arrays keep
// their element order, and scalars are copied. For example {"b": 1, "a": {"d": 2, "c": 3}} is
// rebuilt by inserting a before b, and c before d inside a.
core::Json sortedKeys(const core::Json& value) {
  if (value.is_array()) {
    core::Json out = core::Json::array();
    for (const auto& v : value) out.push_back(sortedKeys(v));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<std::string> keys;
  for (const auto& [k, v] : value.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  core::Json out = core::Json::object();
  for (const auto& k : keys) out[k] = sortedKeys(value.at(k));
  return out;
}

namespace {

// The rows of a decoded list reply.
std::vector<core::Json> objectRows(core::Json v) {
  // A null reply counts as an empty list, while any other non-list is an error.
  if (v.is_null()) return {};
  if (!v.is_array()) throw core::Error(fmt::format("reply is {}, not a list of objects", kindName(v)));
  std::vector<core::Json> rows;
  rows.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    // A null element becomes an empty row instead of being dropped, so row positions still match
    // the reply.
    if (v[i].is_null()) {
      rows.push_back(core::Json::object());
    } else if (v[i].is_object()) {
      rows.push_back(std::move(v[i]));  // the decoded list is dropped, so its rows move
    } else {
      // The index counts from zero: for [{}, 5] the text says element 1 is a number.
      throw core::Error(fmt::format("element {} of the reply is {}, not an object", i, kindName(v[i])));
    }
  }
  return rows;
}

}  // namespace

std::vector<core::Json> decodeObjectList(std::string_view raw) { return objectRows(core::Parse(raw)); }

std::vector<core::Json> decodeObjectList(std::string_view raw, FieldList keep) {
  return objectRows(core::ParseKeeping(raw, keep));
}

// Null gives an empty object, so callers can look up fields without a separate check; lists and
// scalars throw.
core::Json decodeObject(std::string_view raw) {
  core::Json v = core::Parse(raw);
  if (v.is_null()) return core::Json::object();
  if (!v.is_object()) throw core::Error(fmt::format("reply is {}, not an object", kindName(v)));
  return v;
}

// The call and the decoding have separate try blocks so that the prefix tells which of the two
// failed. Under a single block a malformed reply would be reported with callPrefix.
std::vector<core::Json> queryRows(const core::Context& ctx, velmora::Caller& client, const std::string& method,
                                  const core::Json& params, std::string_view callPrefix, std::string_view parsePrefix) {
  std::string raw;
  try {
    raw = client.Call(ctx, method, params);
  } catch (const core::Error& e) {
    throw core::Wrap(callPrefix, e);
  }
  try {
    return decodeObjectList(raw);
  } catch (const core::Error& e) {
    throw core::Wrap(parsePrefix, e);
  }
}

// The pointer leads into object and is valid only while object lives unchanged. A member that is
// present but null still gives a pointer, so callers for whom null means absent must test for it.
const core::Json* member(const core::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// An empty string counts as present here; textOrEmpty is for callers that treat absent, mistyped
// and empty alike.
std::optional<std::string> textField(const core::Json& object, std::string_view key) {
  const core::Json* v = member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::string textOrEmpty(const core::Json& object, std::string_view key) { return textField(object, key).value_or(""); }

// Only the JSON boolean counts: the text "true" and the number 1 give false.
bool isTrue(const core::Json& object, std::string_view key) {
  const core::Json* v = member(object, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::optional<double> floatField(const core::Json& object, std::string_view key) {
  const core::Json* v = member(object, key);
  return v == nullptr ? std::nullopt : core::NumberValue(*v);
}

const core::Json* mapField(const core::Json& object, std::string_view key) {
  const core::Json* v = member(object, key);
  return v != nullptr && v->is_object() ? v : nullptr;
}

// The set iterates in ascending order, so the list comes out sorted and without duplicates.
std::vector<std::string> mapKeys(const std::set<std::string>& keys) { return {keys.begin(), keys.end()}; }

void stableSortBy(std::vector<core::Json>& rows,
                  const std::function<bool(const core::Json&, const core::Json&)>& less) {
  // A bottom-up merge sort: it only ever compares and moves elements within
  // bounds, so an inconsistent order cannot hurt, and a later element moves
  // before an earlier one only when less says so.
  std::vector<core::Json> buffer(rows.size());
  // Each pass merges neighbouring sorted runs of width rows into runs twice as long; five rows
  // take passes of width 1, 2 and 4.
  for (size_t width = 1; width < rows.size(); width *= 2) {
    for (size_t lo = 0; lo < rows.size(); lo += 2 * width) {
      // Both bounds are clamped for a short tail. With five rows, width 2 and lo 4, mid and hi are
      // both 5: the second run is empty and the last row just moves across.
      const size_t mid = std::min(lo + width, rows.size());
      const size_t hi = std::min(lo + 2 * width, rows.size());
      // In the merge, less is asked whether the right row precedes the left one; on a tie the left
      // row goes first, which keeps the sort stable.
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) buffer[k++] = less(rows[j], rows[i]) ? std::move(rows[j++]) : std::move(rows[i++]);
      while (i < mid) buffer[k++] = std::move(rows[i++]);
      while (j < hi) buffer[k++] = std::move(rows[j++]);
    }
    // The pass has filled the whole buffer, so it becomes the input of the next pass and the
    // moved-from rows become scratch space.
    rows.swap(buffer);
  }
}

QueryLimit queryLimit(const core::Json& args) {
  const std::optional<double> v = floatField(args, "limit");
  // Written as a negated comparison so that NaN is turned away together with values below 1.
  if (!v || !(*v >= 1)) return {};
  // Checked before the cast, so a huge number never reaches int64_t, where the conversion would be
  // undefined. The flag records that the limit was cut; 2.9 passes through as 2 with the flag
  // false.
  if (*v > static_cast<double>(kMaxQueryLimit)) return {kMaxQueryLimit, true};
  return {static_cast<int64_t>(std::trunc(*v)), false};
}

std::string joinNote(std::string_view note, std::string_view more) {
  // Without an earlier note there is no leading separator; "a" and "b" give "a; b".
  if (note.empty()) return std::string(more);
  return fmt::format("{}; {}", note, more);
}

// A failed call, an unreadable reply or a result that is no integer gives a default QueryCount
// instead of an exception, so a count cannot make its caller fail with a core::Error. A null reply
// is taken as a known count of zero.
QueryCount queryCount(const core::Context& ctx, velmora::Caller& client, const std::string& method,
                      const core::Json& filters) {
  try {
    const core::Json v = core::Parse(client.Call(ctx, method, core::Json::array({filters, {{"count", true}}})));
    if (v.is_null()) return {0, true};
    const std::optional<int64_t> n = truncatedInt(v);
    if (!n) return {};
    return {*n, true};
  } catch (const core::Error&) {
    return {};
  }
}

DatasetNames queryDatasetNames(const core::Context& ctx, velmora::Caller& client, const core::Json& filters) {
  const core::Json options = {
      {"select", {"name", "encrypted"}},
      {"extra", {{"retrieve_children", false}, {"properties", {"encryption"}}, {"retrieve_user_props", false}}}};
  // An error of the call itself passes on unchanged; only a decoding error gets a prefix below.
  const std::string raw = client.Call(ctx, "pool.dataset.query", core::Json::array({filters, options}));
  std::vector<core::Json> rows;
  try {
    rows = decodeObjectList(raw);
  } catch (const core::Error& e) {
    throw core::Wrap("failed to parse dataset names", e);
  }
  DatasetNames out;
  for (const auto& row : rows) {
    const std::string name = textOrEmpty(row, "name");
    // Rows without a usable name are skipped. The rest keep the reply's order in names, and
    // encrypted holds a subset of them.
    if (name.empty()) continue;
    out.names.push_back(name);
    if (isTrue(row, "encrypted")) out.encrypted.insert(name);
  }
  return out;
}

// One condition of three elements (field, operator, values), without an enclosing list of filters.
core::Json datasetTypeFilter() { return core::Json::array({"type", "in", {"FILESYSTEM", "VOLUME"}}); }

// Asks for names alone, with an empty property list and no nested children, since existence needs
// nothing more.
core::Json datasetExistenceQueryOptions() {
  return {
      {"select", {"name"}},
      {"extra", {{"retrieve_children", false}, {"properties", core::Json::array()}, {"retrieve_user_props", false}}}};
}

std::set<std::string> listPoolNames(const core::Context& ctx, velmora::Caller& client) {
  std::string raw;
  try {
    raw = client.Call(ctx, "pool.query", core::Json::array({core::Json::array()}));
  } catch (const core::Error& e) {
    throw core::Error("failed to query pools: " + e.message());
  }
  core::Json v;
  try {
    v = core::Parse(raw);
  } catch (const core::Error& e) {
    throw core::Error("failed to parse pools: " + e.message());
  }
  // Null passes as no pools. Unlike decodeObjectList, which throws on a row that is no object, the
  // loop below skips it, because textOrEmpty finds no name in it.
  if (!v.is_array() && !v.is_null()) {
    throw core::Error(fmt::format("failed to parse pools: reply is {}, not a list", kindName(v)));
  }
  std::set<std::string> names;
  if (v.is_null()) return names;
  for (const auto& row : v) {
    const std::string name = textOrEmpty(row, "name");
    if (!name.empty()) names.insert(name);
  }
  return names;
}

// The list says dedup where datasetRecordFields says deduplication, so the two are not
// interchangeable.
const std::vector<std::string>& datasetCapacityFields() {
  static const std::vector<std::string> fields = {"used",           "available",   "usedbysnapshots", "usedbydataset",
                                                  "usedbychildren", "compression", "compressratio",   "dedup",
                                                  "quota",          "refquota",    "encryption",      "keystatus"};
  return fields;
}

// The leading minus asks for descending order, in line with the largest-first comparison in
// sortDatasets. Any text other than name or available orders by used.
std::string datasetServerOrder(std::string_view order) {
  if (order == "name") return "name";
  if (order == "available") return "-available.parsed";
  return "-used.parsed";
}

void sortDatasets(std::vector<core::Json>& datasets, std::string_view order) {
  // The key names a field of the simplified record, not of the raw one. It stays empty for any
  // other order, which then sorts by name alone.
  std::string key;
  if (order == "used") key = "used_bytes";
  if (order == "available") key = "available_bytes";
  stableSortBy(datasets, [&key](const core::Json& a, const core::Json& b) {
    if (!key.empty()) {
      const std::optional<double> x = floatField(a, key);
      const std::optional<double> y = floatField(b, key);
      // Larger sizes come first and rows without a size last: 5, none, 9 becomes 9, 5, none. Equal
      // sizes, or two missing ones, fall through to the name.
      if (x && y && *x != *y) return *x > *y;
      if (x.has_value() != y.has_value()) return x.has_value();
    }
    return nameText(a) < nameText(b);
  });
}

// Names each record member that simplifyDataset reads. A field newly read there must be added here
// too, or rows decoded with this list may lack it. The array is static so that its storage
// outlives the call.
FieldList datasetRecordFields() {
  static constexpr std::string_view kFields[] = {"name",
                                                 "type",
                                                 "pool",
                                                 "mountpoint",
                                                 "used",
                                                 "available",
                                                 "usedbysnapshots",
                                                 "usedbydataset",
                                                 "usedbychildren",
                                                 "compression",
                                                 "compressratio",
                                                 "deduplication",
                                                 "quota",
                                                 "refquota",
                                                 "encrypted",
                                                 "locked",
                                                 "key_loaded",
                                                 "children"};
  return kFields;
}

core::Json simplifyDataset(const core::Json& record) {
  core::Json out = core::Json::object();
  // These three are present in each result, as null when the record lacks them; the fields further
  // down are left out instead.
  for (const char* key : {"name", "type", "pool"}) {
    const core::Json* v = member(record, key);
    out[key] = v != nullptr ? *v : core::Json(nullptr);
  }
  if (const std::string mp = textOrEmpty(record, "mountpoint"); !mp.empty()) out["mountpoint"] = mp;

  // Writes the number and its display text together or not at all. A used property of {"value":
  // "1.5G", "parsed": 1610612736} gives used_bytes 1610612736 and used "1.5G".
  const auto sized = [&](const char* prop, const char* bytesKey, const char* textKey) {
    const core::Json parsed = parsedValue(record, prop);
    if (parsed.is_null()) return;
    out[bytesKey] = parsed;
    out[textKey] = displayValue(propertyOf(record, prop));
  };
  sized("used", "used_bytes", "used");
  sized("available", "available_bytes", "available");

  // The number test comes first because get<double> throws on other kinds. Snapshot and child
  // usage of zero is left out, whereas used_by_dataset below appears even at zero.
  const auto positive = [](const core::Json& v) { return v.is_number() && v.get<double>() > 0; };
  if (positive(parsedValue(record, "usedbysnapshots"))) {
    out["used_by_snapshots"] = displayValue(propertyOf(record, "usedbysnapshots"));
  }
  if (!parsedValue(record, "usedbydataset").is_null()) {
    out["used_by_dataset"] = displayValue(propertyOf(record, "usedbydataset"));
  }
  if (positive(parsedValue(record, "usedbychildren"))) {
    out["used_by_children"] = displayValue(propertyOf(record, "usedbychildren"));
  }
  if (const core::Json c = parsedValue(record, "compression"); !c.is_null()) {
    out["compression"] = c;
    // The ratio is reported only beside a known compression setting.
    if (const core::Json r = parsedValue(record, "compressratio"); !r.is_null()) out["compression_ratio"] = r;
  }
  if (const core::Json d = parsedValue(record, "deduplication"); d.is_string() && d != "off") out["deduplication"] = d;
  // Only a null parsed value hides a quota; a parsed 0 is still shown.
  if (!parsedValue(record, "quota").is_null()) out["quota"] = displayValue(propertyOf(record, "quota"));
  if (!parsedValue(record, "refquota").is_null()) out["refquota"] = displayValue(propertyOf(record, "refquota"));

  const core::Json* encrypted = member(record, "encrypted");
  if (encrypted != nullptr && encrypted->is_boolean()) {
    out["encrypted"] = *encrypted;
    // Lock details appear only for encrypted datasets: locked with either boolean value,
    // key_loaded only when true.
    if (encrypted->get<bool>()) {
      if (const core::Json* locked = member(record, "locked"); locked != nullptr && locked->is_boolean()) {
        out["locked"] = *locked;
      }
      if (isTrue(record, "key_loaded")) out["key_loaded"] = true;
    }
  }
  // Counts the entries directly in the array, not deeper descendants. A missing list leaves the
  // field out, so 0 means an empty list was given.
  if (const core::Json* children = member(record, "children"); children != nullptr && children->is_array()) {
    out["children_count"] = static_cast<int64_t>(children->size());
  }
  return out;
}

int64_t datasetChildrenCount(std::string_view name, const std::vector<std::string>& names) {
  // The trailing slash keeps siblings with a common beginning apart. For tank, the names tank,
  // tank/a, tank/a/b and tank2 give 1: only tank/a starts with "tank/" and has no further slash.
  const std::string prefix = std::string(name) + "/";
  int64_t n = 0;
  for (const auto& other : names) {
    if (other.compare(0, prefix.size(), prefix) == 0 && other.find('/', prefix.size()) == std::string::npos) {
      ++n;
    }
  }
  return n;
}

}  // namespace tools
