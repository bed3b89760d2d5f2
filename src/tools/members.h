// Typed reads of decoded middleware replies and tool arguments. A member of
// the wrong JSON type reads as absent, and so does any member of a value
// that is no object, so a step can read a record without checking its shape
// first. Pure functions over values the caller owns; thread-safe.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/json.h"

namespace tools {

// The member, or null when object is no object or lacks key.
const core::Json* member(const core::Json& object, std::string_view key);
// A copy of the member, or JSON null when it is absent.
core::Json copied(const core::Json& object, std::string_view key);
std::optional<std::string> textField(const core::Json& object, std::string_view key);
// The member as text, or "" when absent or no text.
std::string textOrEmpty(const core::Json& object, std::string_view key);
// Whether the member is the boolean true.
bool isTrue(const core::Json& object, std::string_view key);
std::optional<double> floatField(const core::Json& object, std::string_view key);
// The member when it is an object, else null.
const core::Json* mapField(const core::Json& object, std::string_view key);

// A copy of an argument object without the given keys; args is untouched.
core::Json withoutKeys(const core::Json& args, std::initializer_list<const char*> keys);

// A JSON number truncated toward zero, clamped to the 64-bit range (NaN
// gives 0); nullopt for anything that is no number.
std::optional<int64_t> truncatedInt(const core::Json& value);

}  // namespace tools
