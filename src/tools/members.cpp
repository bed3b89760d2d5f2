#include "tools/members.h"

#include <cmath>
#include <limits>

namespace tools {

const core::Json* member(const core::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> textField(const core::Json& object, std::string_view key) {
  const core::Json* v = member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::string textOrEmpty(const core::Json& object, std::string_view key) { return textField(object, key).value_or(""); }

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

core::Json copied(const core::Json& object, std::string_view key) {
  const core::Json* v = member(object, key);
  return v != nullptr ? *v : core::Json(nullptr);
}

core::Json withoutKeys(const core::Json& args, std::initializer_list<const char*> keys) {
  core::Json copy = args;
  for (const char* k : keys) copy.erase(k);
  return copy;
}

std::optional<int64_t> truncatedInt(const core::Json& value) {
  // Signed integers as they are. Unsigned ones take the double path below, so a
  // value beyond the signed range is clamped instead of wrapped.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  const std::optional<double> v = core::NumberValue(value);
  if (!v) return std::nullopt;
  if (std::isnan(*v)) return 0;
  // 2^63 is the first double beyond the range.
  if (*v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  // -2^63 itself fits, and clamping gives it back unchanged.
  if (*v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(*v));
}

}  // namespace tools
