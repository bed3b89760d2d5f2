// Argument checks against a tool's input schema, before anything runs:
// unknown argument names, null optional arguments, then the values. Only a
// fixed subset of JSON Schema is enforced (type, enum, const, properties,
// required, additionalProperties, items, minLength, maxLength, pattern,
// minimum, maximum); every other keyword is ignored and no schema content
// makes a check fail in any other way than with its own message. The only
// state is a process-wide cache of compiled patterns; thread-safe.
#pragma once

#include <re2/re2.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/core/json.h"

namespace tools {

// ^[A-Za-z0-9_.-]+$: names shown in messages; others are counted or masked.
const re2::RE2& argNamePattern();
// Top-level arguments whose null is kept for the boolean check: dry_run,
// confirm.
const std::set<std::string, std::less<>>& nullKeptArguments();

// Throws core::Error "invalid arguments for tool %s: unknown %s%s (%s);
// nothing was executed" when args holds names the schema's properties do
// not declare (unless additionalProperties is true or an object).
void validateArgs(std::string_view name, const core::Json& args, const core::Json& schema);

// The object without the null members of optional properties (recursively
// through declared object properties and object items); required members,
// and at the top level those of nullKeptArguments, stay. nullopt when
// nothing changed; object itself is never changed.
std::optional<core::Json> dropNullsInObject(const core::Json& schema, const core::Json& object, bool topLevel);
// The same for any value: objects as above, lists with an object items
// schema element by element (null elements stay). nullopt when unchanged.
std::optional<core::Json> dropNullsInValue(const core::Json& schema, const core::Json& value);
// dropNullsInObject at the top level; the resulting object.
core::Json dropNullOptionals(const core::Json& schema, const core::Json& args);

// Throws core::Error "invalid arguments for tool %s: %s; nothing was
// executed" with the first violation of the schema by the argument object.
void validateArgValues(std::string_view name, const core::Json& args, const core::Json& schema);

// The first violation text of the top-level value (nullptr: absent) against
// schema, or empty; locations are written as in messages (options.size,
// tags[2]).
std::string schemaViolation(const core::Json& schema, const core::Json* value);

// enum/const equality: numbers by value (1 equals 1.0), null, texts and
// booleans alike; objects and lists never equal.
bool schemaEqual(const core::Json& a, const core::Json& b);

}  // namespace tools
