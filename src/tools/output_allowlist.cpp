#include "tools/output_allowlist.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <type_traits>
#include <vector>

#include "internal/mwtime/mwtime.h"
#include "tools/members.h"

namespace tools {

namespace {

using Member = std::pair<const std::string, core::Json>;
using MemberList = std::vector<Member>;

// An object of the given members in byte order of their keys, as a decoded
// map is written; the values under the keys in skip stay null for the caller
// to fill. A const member (M = const Member) is copied; a mutable one belongs
// to an object the caller gives up, and its value is moved out (skipped ones
// stay where they are). Keys are unique.
template <class M>
core::Json objectOf(std::vector<M*> members, FieldList skip = {}) {
  using Value = std::conditional_t<std::is_const_v<M>, const core::Json&, core::Json&&>;
  const auto keyLess = [](const M* a, const M* b) { return a->first < b->first; };
  if (!std::is_sorted(members.begin(), members.end(), keyLess)) std::sort(members.begin(), members.end(), keyLess);
  core::Json out = core::Json::object();
  auto& list = static_cast<MemberList&>(out.get_ref<core::Json::object_t&>());
  list.reserve(members.size());
  for (M* m : members) {
    const bool skipped = std::find(skip.begin(), skip.end(), m->first) != skip.end();
    list.emplace_back(m->first, skipped ? core::Json() : static_cast<Value>(m->second));
  }
  return out;
}

// The allow-listed members of object, as objectOf writes them: copied from a
// const object, moved out of one the caller gives up.
template <class J>
core::Json pickFrom(J& object, FieldList fields, FieldList skip) {
  constexpr bool kConst = std::is_const_v<J>;
  using M = std::conditional_t<kConst, const Member, Member>;
  using Object = std::conditional_t<kConst, const core::Json::object_t&, core::Json::object_t&>;
  if (!object.is_object()) return nullptr;
  std::vector<M*> members;
  for (M& m : object.template get_ref<Object>()) {
    if (std::find(fields.begin(), fields.end(), m.first) != fields.end()) members.push_back(&m);
  }
  return objectOf(std::move(members), skip);
}

// pickAllowed, with the values under the keys in skip left null.
core::Json pickAllowedSkipping(const core::Json& object, FieldList fields, FieldList skip) {
  return pickFrom(object, fields, skip);
}

// pickAllowedSkipping of an object the caller gives up: the values it picks
// are moved out of it; those of the keys in skip are left there.
core::Json pickAllowedTaking(core::Json& object, FieldList fields, FieldList skip) {
  return pickFrom(object, fields, skip);
}

}  // namespace

// Only listed fields are copied: a middleware record can carry secrets and
// bulky internals that must never reach the model. Sorted: a list's own order
// is the select order of a query, not reply order.
core::Json pickAllowed(const core::Json& object, FieldList fields) { return pickAllowedSkipping(object, fields, {}); }

core::Json pickAllowedMap(const core::Json& value, FieldList fields) {
  return value.is_object() ? pickAllowed(value, fields) : core::Json();
}

std::optional<core::Json> projectAllowedObject(const core::Json& value, FieldList fields) {
  if (value.is_object()) return pickAllowed(value, fields);
  // A null member stays as null: it says the value is unset.
  if (value.is_null()) return core::Json();
  return std::nullopt;
}

std::optional<core::Json> zfsPropValue(const core::Json& value) {
  // A plain value is flat already.
  if (!value.is_object()) return value;
  // parsed is the typed reading; value, its text, stands in when parsed is null.
  for (std::string_view key : {"parsed", "value"}) {
    if (const core::Json* m = member(value, key); m != nullptr && !m->is_null()) return *m;
  }
  return std::nullopt;
}

bool isScalarValue(const core::Json& value) { return value.is_boolean() || value.is_string() || core::IsNumber(value); }

core::Json simplifyPool(core::Json pool) {
  // The record is given up: its members move into the result, and the
  // topology is simplified from the record itself.
  static constexpr std::string_view kTopology[] = {"topology"};
  core::Json p = pickAllowedTaking(pool, kPoolFields, kTopology);
  if (!p.is_object()) return p;
  // autotrim comes as a property object; only a scalar reading is shown.
  if (p.contains("autotrim")) {
    std::optional<core::Json> v = zfsPropValue(p["autotrim"]);
    if (v && isScalarValue(*v)) {
      p["autotrim"] = std::move(*v);
    } else {
      p.erase("autotrim");
    }
  }
  // scan and expand: an object is projected, null kept, any other shape dropped.
  for (auto [key, fields] :
       {std::pair{"scan", FieldList(kPoolScanFields)}, std::pair{"expand", FieldList(kPoolExpandFields)}}) {
    if (!p.contains(key)) continue;
    std::optional<core::Json> projected = projectAllowedObject(p[key], fields);
    if (!projected) {
      p.erase(key);
    } else {
      // Their times arrive as middleware date objects and are shown as text.
      p[key] = projected->is_object() ? readableDatesMap(*projected) : core::Json();
    }
  }
  if (p.contains("topology")) p["topology"] = simplifyPoolTopology(std::move(pool["topology"]));
  return p;
}

core::Json simplifyPoolTopology(core::Json topology) {
  if (!topology.is_object()) return nullptr;
  core::Json out = core::Json::object();
  // Each class of the topology (data, cache, log, spare, ...) is a vdev list.
  for (auto it = topology.begin(); it != topology.end(); ++it) {
    out[it.key()] = simplifyPoolVdevs(std::move(it.value()));
  }
  std::vector<Member*> members;
  for (Member& m : out.get_ref<core::Json::object_t&>()) members.push_back(&m);
  return objectOf(std::move(members));
}

core::Json simplifyPoolVdevs(core::Json vdevs) {
  core::Json out = core::Json::array();
  if (!vdevs.is_array()) return out;
  for (auto& v : vdevs) {
    // Entries that are not objects are dropped rather than passed on unshaped.
    if (v.is_object()) out.push_back(simplifyPoolVdev(std::move(v)));
  }
  return out;
}

core::Json simplifyPoolVdev(core::Json vdev) {
  // The record is given up; children and stats are simplified from it
  // rather than from a copy.
  static constexpr std::string_view kNested[] = {"children", "stats"};
  core::Json v = pickAllowedTaking(vdev, kVdevFields, kNested);
  if (!v.is_object()) return v;
  // Children (the disks of a mirror) go through the same shaper.
  if (v.contains("children")) v["children"] = simplifyPoolVdevs(std::move(vdev["children"]));
  // Only the error counters of the stats are shown.
  if (v.contains("stats")) {
    if (vdev["stats"].is_object()) {
      v["stats"] = pickAllowed(vdev["stats"], kVdevStatsFields);
    } else {
      v.erase("stats");
    }
  }
  return v;
}

core::Json simplifySMBShare(const core::Json& share) {
  core::Json s = pickAllowed(share, kSmbShareFields);
  if (!s.is_object()) return s;
  // Nested records have their own lists; nothing else in them comes along.
  if (s.contains("audit")) s["audit"] = pickAllowedMap(s["audit"], kSmbAuditFields);
  if (s.contains("options")) s["options"] = pickAllowedMap(s["options"], kSmbOptionsFields);
  return s;
}

core::Json simplifyNFSShare(const core::Json& share) { return pickAllowed(share, kNfsShareFields); }

core::Json simplifyAlert(const core::Json& alert) { return readableDatesMap(pickAllowed(alert, kAlertFields)); }

core::Json simplifyAvailableVersion(const core::Json& update) {
  core::Json u = pickAllowed(update, kAvailableUpdateFields);
  if (!u.is_object()) return u;
  if (u.contains("version")) u["version"] = pickAllowedMap(u["version"], kUpdateVersionFields);
  return u;
}

core::Json readableDates(const core::Json& value) {
  if (value.is_object()) {
    // A date object has $date as its only member; a record that merely has a
    // $date key among others is walked like any other.
    if (value.size() == 1) {
      if (const core::Json* date = member(value, "$date"); date != nullptr && !date->is_null()) {
        return parseBootEnvCreated(value).text;
      }
    }
    core::Json out = core::Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = readableDates(it.value());
    return out;
  }
  if (value.is_array()) {
    core::Json out = core::Json::array();
    for (const auto& e : value) out.push_back(readableDates(e));
    return out;
  }
  return value;
}

core::Json readableDatesMap(const core::Json& object) {
  core::Json out = readableDates(object);
  return out.is_object() ? out : core::Json();
}

DateText parseBootEnvCreated(const core::Json& value) {
  mwtime::Normalized n = mwtime::Normalize(value);
  return DateText{std::move(n.text), n.seconds};
}

DateText snapshotCreated(const core::Json& properties) {
  const core::Json* creation = member(properties, "creation");
  if (creation == nullptr || !creation->is_object()) return {};
  // parsed is the middleware's own reading; rawvalue, the property text in Unix
  // seconds, stands in when parsed is missing or no time.
  for (std::string_view key : {"parsed", "rawvalue"}) {
    const core::Json* v = member(*creation, key);
    if (v == nullptr || v->is_null()) continue;
    mwtime::Normalized n = mwtime::Normalize(*v);
    // A zero or unreadable creation is no time.
    if (n.seconds > 0) return DateText{std::move(n.text), n.seconds};
  }
  return {};
}

std::optional<int64_t> floatToInt(double value) {
  if (std::isnan(value) || std::trunc(value) != value) return std::nullopt;
  if (value < -2147483648.0 || value > 2147483647.0) return std::nullopt;
  return static_cast<int64_t>(value);
}

std::optional<int64_t> toInt(const core::Json& value) {
  switch (value.type()) {
    case core::Json::value_t::number_integer:
      return value.get<int64_t>();
    case core::Json::value_t::number_unsigned: {
      const uint64_t u = value.get<uint64_t>();
      if (u > 2147483647u) return std::nullopt;
      return static_cast<int64_t>(u);
    }
    case core::Json::value_t::number_float:
      return floatToInt(value.get<double>());
    default:
      break;
  }
  // Raw number text, kept exact from the wire: read as an integer first so a
  // large value keeps every digit; only a fraction or exponent goes the double
  // way.
  if (!core::IsRawNumber(value)) return std::nullopt;
  const std::string text = core::RawNumberText(value);
  std::string_view digits = text;
  // from_chars refuses a leading plus sign, which raw text may carry.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec == std::errc() && ptr == digits.data() + digits.size() && !digits.empty()) return n;
  std::optional<double> d = core::NumberValue(value);
  if (!d) return std::nullopt;
  return floatToInt(*d);
}

}  // namespace tools
