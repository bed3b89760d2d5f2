#include "tools/reply.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <optional>

#include "internal/core/errors.h"

namespace tools {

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
      // Every numeric form (integer, unsigned, float, raw text) is "a number" to the
      // reader of an error.
      return "a number";
  }
}

std::string marshalSorted(const core::Json& value) {
  core::EncodeOptions options;
  options.sortKeys = true;
  options.indent = true;
  return core::Encode(value, options);
}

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
  // A method with nothing to list may answer null instead of [].
  if (v.is_null()) return {};
  if (!v.is_array()) throw core::Error(fmt::format("reply is {}, not a list of objects", kindName(v)));
  std::vector<core::Json> rows;
  rows.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    // A null element is an empty record, whose fields then read as absent.
    if (v[i].is_null()) {
      rows.push_back(core::Json::object());
    } else if (v[i].is_object()) {
      rows.push_back(std::move(v[i]));  // the decoded list is dropped, so its rows move
    } else {
      // The index says which record of a long reply was broken without echoing it.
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

void forEachObject(std::string_view raw, FieldList keep, std::string_view parsePrefix,
                   const std::function<void(core::Json&& row, std::string_view text)>& each) {
  size_t index = 0;
  std::optional<core::Error> bad;  // the first element that is no object
  std::exception_ptr failed;       // the first exception of each
  const auto handOver = [&](core::Json&& row, std::string_view text) {
    try {
      each(std::move(row), text);
    } catch (...) {
      failed = std::current_exception();
    }
  };
  core::Json doc;
  try {
    doc = core::ParseElements(raw, keep, [&](core::Json&& v, std::string_view text) {
      const size_t i = index++;
      if (bad) return;
      // After a fault of each the rows are still checked, so that a bad
      // reply is reported as such whatever each did.
      if (v.is_null()) {
        if (!failed) handOver(core::Json::object(), text);
      } else if (v.is_object()) {
        if (!failed) handOver(std::move(v), text);
      } else {
        bad = core::Error(fmt::format("element {} of the reply is {}, not an object", i, kindName(v)));
      }
    });
    if (bad) throw *bad;
    // Not a list: null is an empty list, anything else objectRows' error.
    if (!doc.is_array()) objectRows(std::move(doc));
  } catch (const core::Error& e) {
    throw core::Wrap(parsePrefix, e);
  }
  if (failed) std::rethrow_exception(failed);
}

core::Json objectFromText(std::string_view text, FieldList keep) {
  // Read as the only element of a list, so that keep applies as it did.
  std::string list;
  list.reserve(text.size() + 2);
  list.append("[").append(text).append("]");
  return std::move(objectRows(core::ParseKeeping(list, keep)).at(0));
}

core::Json decodeObject(std::string_view raw) {
  core::Json v = core::Parse(raw);
  if (v.is_null()) return core::Json::object();
  if (!v.is_object()) throw core::Error(fmt::format("reply is {}, not an object", kindName(v)));
  return v;
}

std::vector<core::Json> queryRows(const core::Context& ctx, velmora::Caller& client, const std::string& method,
                                  const core::Json& params, std::string_view callPrefix, std::string_view parsePrefix) {
  return queryRows(ctx, client, method, params, callPrefix, parsePrefix, {});
}

std::vector<core::Json> queryRows(const core::Context& ctx, velmora::Caller& client, const std::string& method,
                                  const core::Json& params, std::string_view callPrefix, std::string_view parsePrefix,
                                  FieldList keep) {
  std::string raw;
  try {
    raw = client.Call(ctx, method, params);
  } catch (const core::Error& e) {
    throw core::Wrap(callPrefix, e);
  }
  try {
    // An empty keep list means the whole record.
    return keep.empty() ? decodeObjectList(raw) : decodeObjectList(raw, keep);
  } catch (const core::Error& e) {
    throw core::Wrap(parsePrefix, e);
  }
}

std::vector<size_t> stableSortOrder(const std::vector<core::Json>& rows,
                                    const std::function<bool(const core::Json&, const core::Json&)>& less) {
  // A bottom-up merge sort of indexes: it only ever compares and moves
  // elements within bounds, so an inconsistent order cannot hurt, and a later
  // element moves before an earlier one only when less says so.
  // Each pass writes every slot of buffer, so after the swap order holds the
  // whole merged sequence.
  std::vector<size_t> order(rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::vector<size_t> buffer(rows.size());
  for (size_t width = 1; width < order.size(); width *= 2) {
    for (size_t lo = 0; lo < order.size(); lo += 2 * width) {
      const size_t mid = std::min(lo + width, order.size());
      const size_t hi = std::min(lo + 2 * width, order.size());
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) buffer[k++] = less(rows[order[j]], rows[order[i]]) ? order[j++] : order[i++];
      while (i < mid) buffer[k++] = order[i++];
      while (j < hi) buffer[k++] = order[j++];
    }
    order.swap(buffer);
  }
  return order;
}

void stableSortBy(std::vector<core::Json>& rows,
                  const std::function<bool(const core::Json&, const core::Json&)>& less) {
  const std::vector<size_t> order = stableSortOrder(rows, less);
  std::vector<core::Json> sorted;
  sorted.reserve(rows.size());
  for (size_t i : order) sorted.push_back(std::move(rows[i]));
  rows.swap(sorted);
}

}  // namespace tools
