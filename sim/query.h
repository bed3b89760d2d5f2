// The middleware's query language over a table of JSON rows, as the
// simulator's query methods answer it: params [filters, options] with
// filters [[field, op, value] | ["OR", [filter...]] ...] and options
// {select, order_by, offset, limit, count, get}; an operator with the prefix
// "C" compares texts without regard to case ("Crin"). Fields may be dotted paths
// ("used.parsed"). Pure functions; thread-safe.
#pragma once

#include <vector>

#include "internal/core/json.h"

namespace sim {

// The indices of the rows that the filters match, ordered by options.order_by
// (stable) and cut by offset and limit. Throws MethodError (EINVAL) on a
// malformed filter, an unknown operator or malformed options.
std::vector<size_t> MatchRows(const core::Json& rows, const core::Json& params);

// The reply for the matched rows: the count with options.count, the first row
// with options.get (ENOENT when none), else the rows projected on
// options.select.
core::Json ShapeRows(const core::Json& rows, const std::vector<size_t>& matched, const core::Json& params);

// MatchRows then ShapeRows.
core::Json RunQuery(const core::Json& rows, const core::Json& params);

}  // namespace sim
