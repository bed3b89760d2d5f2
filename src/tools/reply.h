// Reading middleware replies and writing tool replies. The decoders turn a
// raw reply into the list or object a step expects and name what was wrong
// otherwise; the encoders write the reply form of the tools (two-space
// indent, keys in byte order, <, > and & escaped). Nothing here redacts: the
// server redacts every reply on its way out. Thread-safe; queryRows makes
// one middleware call.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/json.h"
#include "tools/output_allowlist.h"
#include "velmora/caller.h"

namespace tools {

// The reply form of the tools: two-space indent, every object's keys in
// byte order, <, > and & escaped. Throws the encoder's core::Error.
std::string marshalSorted(const core::Json& value);
// A copy with every object's keys in byte order (for values that the
// framework writes in insertion order, such as a plan's current state).
core::Json sortedKeys(const core::Json& value);

// The JSON type of a value as a decode error names it: "null", "a
// boolean", "a string", "a list", "an object" or "a number".
const char* kindName(const core::Json& v);

// A middleware reply decoded as a list of objects (null: empty; a null
// element reads as an empty object). Throws core::Error naming what was
// wrong; callers prefix their "failed to parse ..." text.
std::vector<core::Json> decodeObjectList(std::string_view raw);
// The same, reading only the members of each record that keep names.
std::vector<core::Json> decodeObjectList(std::string_view raw, FieldList keep);
// decodeObjectList(raw, keep) one row at a time, for a reply too large to
// hold as a tree: each gets every row in order (a null element as an empty
// object) with the row's text in raw, and no row is kept. A bad reply throws
// "parsePrefix: cause" with decodeObjectList's cause, whatever each did
// before (as there, a row that is no object is reported only once the whole
// reply has been read, and no row after it reaches each); otherwise the
// first exception of each is thrown unchanged, and no later row reaches it.
void forEachObject(std::string_view raw, FieldList keep, std::string_view parsePrefix,
                   const std::function<void(core::Json&& row, std::string_view text)>& each);
// The row forEachObject handed over with this text, read again.
core::Json objectFromText(std::string_view text, FieldList keep);
// A reply decoded as one object (null: empty). Throws like decodeObjectList.
core::Json decodeObject(std::string_view raw);
// Calls method and decodes the reply with decodeObjectList; a failed call
// throws "callPrefix: cause", a bad reply "parsePrefix: cause".
std::vector<core::Json> queryRows(const core::Context& ctx, velmora::Caller& client, const std::string& method,
                                  const core::Json& params, std::string_view callPrefix, std::string_view parsePrefix);
// The same, reading only the members of each record that keep names.
std::vector<core::Json> queryRows(const core::Context& ctx, velmora::Caller& client, const std::string& method,
                                  const core::Json& params, std::string_view callPrefix, std::string_view parsePrefix,
                                  FieldList keep);

// Sorts stably by less; any less (even one that is not a strict weak
// order) gives a permutation of the input.
void stableSortBy(std::vector<core::Json>& rows, const std::function<bool(const core::Json&, const core::Json&)>& less);
// The order stableSortBy(rows, less) puts rows in, as indexes into rows
// (order[k] is the row it puts at k); rows are not moved. It compares the
// same rows in the same sequence, so a caller may sort small key records
// instead of whole rows and get the same order for any less.
std::vector<size_t> stableSortOrder(const std::vector<core::Json>& rows,
                                    const std::function<bool(const core::Json&, const core::Json&)>& less);

}  // namespace tools
