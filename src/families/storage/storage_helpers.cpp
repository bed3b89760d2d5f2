#include "families/storage/storage_helpers.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "families/common/schedule.h"
#include "internal/core/errors.h"

namespace tools {
namespace {

// The display value of a ZFS property object: value, else parsed.
core::Json displayValue(const core::Json& prop) {
  // value is the human form ("10.5G"); parsed, the number, stands in without it.
  if (const core::Json* v = member(prop, "value"); v != nullptr && !v->is_null()) return *v;
  if (const core::Json* p = member(prop, "parsed"); p != nullptr) return *p;
  return nullptr;
}

// The parsed member of a property object; null when the property is no
// object or lacks it.
core::Json parsedValue(const core::Json& record, std::string_view key) {
  const core::Json* prop = mapField(record, key);
  if (prop == nullptr) return nullptr;
  const core::Json* p = member(*prop, "parsed");
  return p != nullptr ? *p : core::Json(nullptr);
}

// The property object, or a shared null that callers can read members of
// without checking.
const core::Json& propertyOf(const core::Json& record, std::string_view key) {
  static const core::Json kNull;
  const core::Json* prop = mapField(record, key);
  return prop != nullptr ? *prop : kNull;
}

std::string nameText(const core::Json& row) { return textOrEmpty(row, "name"); }

}  // namespace

std::vector<std::string> mapKeys(const std::set<std::string>& keys) { return {keys.begin(), keys.end()}; }

const std::vector<std::string>& datasetCapacityFields() {
  static const std::vector<std::string> fields = {"used",           "available",   "usedbysnapshots", "usedbydataset",
                                                  "usedbychildren", "compression", "compressratio",   "dedup",
                                                  "quota",          "refquota",    "encryption",      "keystatus"};
  return fields;
}

std::string datasetServerOrder(std::string_view order) {
  // Largest first on the server for used and available, so a limited query keeps
  // the biggest datasets; any other order (the default) sorts by used space.
  if (order == "name") return "name";
  if (order == "available") return "-available.parsed";
  return "-used.parsed";
}

std::function<bool(const core::Json&, const core::Json&)> datasetLess(std::string_view order) {
  std::string key;
  if (order == "used") key = "used_bytes";
  if (order == "available") key = "available_bytes";
  // Ties, and the name order, fall back to the name, so the reply order never
  // depends on the order the middleware returned.
  return [key](const core::Json& a, const core::Json& b) {
    if (!key.empty()) {
      const std::optional<double> x = floatField(a, key);
      const std::optional<double> y = floatField(b, key);
      if (x && y && *x != *y) return *x > *y;
      // A row with a number comes before one without.
      if (x.has_value() != y.has_value()) return x.has_value();
    }
    return nameText(a) < nameText(b);
  };
}

void sortDatasets(std::vector<core::Json>& datasets, std::string_view order) {
  stableSortBy(datasets, datasetLess(order));
}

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
  // These three always appear, null when missing, so every row has the same base.
  for (const char* key : {"name", "type", "pool"}) {
    const core::Json* v = member(record, key);
    out[key] = v != nullptr ? *v : core::Json(nullptr);
  }
  if (const std::string mp = textOrEmpty(record, "mountpoint"); !mp.empty()) out["mountpoint"] = mp;

  // The number from parsed for sorting, the human text from value for reading.
  const auto sized = [&](const char* prop, const char* bytesKey, const char* textKey) {
    const core::Json parsed = parsedValue(record, prop);
    if (parsed.is_null()) return;
    out[bytesKey] = parsed;
    out[textKey] = displayValue(propertyOf(record, prop));
  };
  sized("used", "used_bytes", "used");
  sized("available", "available_bytes", "available");

  // Snapshot and children usage appear only when non-zero, as most datasets have
  // none. The dataset's own usage appears whenever it is known, 0 included.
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
    if (const core::Json r = parsedValue(record, "compressratio"); !r.is_null()) out["compression_ratio"] = r;
  }
  // Deduplication is noted only when it is on.
  if (const core::Json d = parsedValue(record, "deduplication"); d.is_string() && d != "off") out["deduplication"] = d;
  if (!parsedValue(record, "quota").is_null()) out["quota"] = displayValue(propertyOf(record, "quota"));
  if (!parsedValue(record, "refquota").is_null()) out["refquota"] = displayValue(propertyOf(record, "refquota"));

  const core::Json* encrypted = member(record, "encrypted");
  if (encrypted != nullptr && encrypted->is_boolean()) {
    out["encrypted"] = *encrypted;
    // Lock and key state mean something only for an encrypted dataset.
    if (encrypted->get<bool>()) {
      if (const core::Json* locked = member(record, "locked"); locked != nullptr && locked->is_boolean()) {
        out["locked"] = *locked;
      }
      if (isTrue(record, "key_loaded")) out["key_loaded"] = true;
    }
  }
  // Children are counted, not listed: a parent with thousands of children must
  // not swell the reply.
  if (const core::Json* children = member(record, "children"); children != nullptr && children->is_array()) {
    out["children_count"] = static_cast<int64_t>(children->size());
  }
  return out;
}

int64_t datasetChildrenCount(std::string_view name, const std::vector<std::string>& names) {
  // The trailing slash keeps "tank/ab" from counting as a child of "tank/a".
  const std::string prefix = std::string(name) + "/";
  int64_t n = 0;
  for (const auto& other : names) {
    // No further slash: a direct child, not a grandchild.
    if (other.compare(0, prefix.size(), prefix) == 0 && other.find('/', prefix.size()) == std::string::npos) {
      ++n;
    }
  }
  return n;
}

}  // namespace tools
