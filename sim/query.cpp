/*
 * Evaluates filters and options against an array of JSON rows in two stages. MatchRows tests each
 * row, sorts and pages, and yields indices into rows instead of copies; ShapeRows turns those
 * indices into a count, a single row or a list. The stages are separate so that a caller can learn
 * which rows a reply covers, and both must then get the same rows and params. Malformed input ends
 * in a MiddlewareError raised by invalid.
 */
#include "query.h"

#include <algorithm>
#include <regex>
#include <string>
#include <string_view>

#include "appliance.h"
#include "internal/core/text.h"

namespace sim {
namespace {

using core::Json;

[[noreturn]] void invalid(const std::string& reason) { throw MiddlewareError("EINVAL", reason, 22); }

// The member at a dotted path, or null.
Json lookup(const Json& row, std::string_view path) {
  // Takes one name per round: "used.parsed" enters "used" and then reads "parsed". A missing
  // member and a non-object on the way both give null, so callers cannot tell absent from null
  // here.
  const Json* cur = &row;
  while (true) {
    size_t dot = path.find('.');
    std::string key(path.substr(0, dot));
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
    if (dot == std::string_view::npos) return *cur;
    path.remove_prefix(dot + 1);
  }
}

// The counterpart of lookup: creates the objects along the path. Storing "a.b" and then "a.c"
// fills one object "a" with both members.
void store(Json& out, std::string_view path, Json value) {
  Json* cur = &out;
  while (true) {
    size_t dot = path.find('.');
    std::string key(path.substr(0, dot));
    if (dot == std::string_view::npos) {
      (*cur)[key] = std::move(value);
      return;
    }
    Json& next = (*cur)[key];
    // A member that was just created is null, and any other non-object in the way is replaced too.
    if (!next.is_object()) next = Json::object();
    cur = &next;
    path.remove_prefix(dot + 1);
  }
}

// Null, lists and objects have no kind here, so the ordering operators do not apply to them.
bool sameKind(const Json& a, const Json& b) {
  return (a.is_number() && b.is_number()) || (a.is_string() && b.is_string()) || (a.is_boolean() && b.is_boolean());
}

bool contains(const Json& list, const Json& v) {
  return list.is_array() && std::find(list.begin(), list.end(), v) != list.end();
}

// Texts, and the texts of a list, in lower case: the operand of an
// operator with the case-insensitive prefix "C".
Json folded(Json v) {
  if (v.is_string()) return core::ToLower(v.get<std::string>());
  if (v.is_array()) {
    for (Json& item : v) item = folded(std::move(item));
  }
  return v;
}

bool matchTriple(const Json& row, const Json& filter) {
  if (!filter.is_array() || filter.size() != 3 || !filter[0].is_string() || !filter[1].is_string()) {
    invalid("Invalid filter " + filter.dump());
  }
  Json field = lookup(row, filter[0].get<std::string>());
  std::string op = filter[1].get<std::string>();
  Json value = filter[2];
  // "Crin" becomes "rin" with both operands folded. A lone "C" is left as it is and ends as an
  // invalid operation.
  if (op.size() > 1 && op[0] == 'C') {
    op.erase(0, 1);
    field = folded(std::move(field));
    value = folded(std::move(value));
  }
  // Since lookup gives null for an absent member, ["x", "=", null] matches rows without "x".
  if (op == "=") return field == value;
  if (op == "!=") return field != value;
  if (op == ">" || op == ">=" || op == "<" || op == "<=") {
    // A row without the field fails all four operators, so "<" and ">=" are not opposites for it.
    if (!sameKind(field, value)) return false;
    if (op == ">") return field > value;
    if (op == ">=") return field >= value;
    if (op == "<") return field < value;
    return field <= value;
  }
  if (op == "in" || op == "nin") {
    if (!value.is_array()) invalid("Operator " + op + " needs a list");
    // The comparison negates for "nin": not contained gives false == false, which is true.
    return contains(value, field) == (op == "in");
  }
  if (op == "rin" || op == "rnin") {
    // A text field holds a text value as a part of it; a list field as an element.
    const bool hit =
        field.is_string() && value.is_string()
            ? field.get_ref<const std::string&>().find(value.get_ref<const std::string&>()) != std::string::npos
            : contains(field, value);
    return hit == (op == "rin");
  }
  if (op == "^" || op == "!^" || op == "$" || op == "!$") {
    // Operands that are not texts count as no hit, so the plain operators fail and the negated
    // ones hold.
    if (!field.is_string() || !value.is_string()) return op[0] == '!';
    const std::string f = field.get<std::string>();
    const std::string v = value.get<std::string>();
    bool hit = op.back() == '^' ? f.starts_with(v) : f.ends_with(v);
    return hit != (op[0] == '!');
  }
  if (op == "~") {
    if (!field.is_string() || !value.is_string()) return false;
    try {
      // Searches anywhere in the field: "b0" matches "igb0". A pattern must carry its own anchors
      // to cover the whole text.
      return std::regex_search(field.get<std::string>(), std::regex(value.get<std::string>()));
    } catch (const std::regex_error&) {
      invalid("Invalid regular expression " + value.dump());
    }
  }
  invalid("Invalid operation: " + op);
}

// Declared ahead because matchOne and matchAll call each other.
bool matchAll(const Json& row, const Json& filters);

bool matchOne(const Json& row, const Json& filter) {
  if (filter.is_array() && filter.size() == 2 && filter[0] == "OR") {
    if (!filter[1].is_array()) invalid("OR needs a list of filters");
    // An empty list of branches matches no row. A nested ["OR", ...] begins with a text, not a
    // list, so it goes back through matchOne.
    for (const Json& branch : filter[1]) {
      // A branch is one triple or a list of triples that must all hold.
      bool hit =
          branch.is_array() && !branch.empty() && branch[0].is_array() ? matchAll(row, branch) : matchOne(row, branch);
      if (hit) return true;
    }
    return false;
  }
  return matchTriple(row, filter);
}

// An empty filter list holds for every row.
bool matchAll(const Json& row, const Json& filters) {
  for (const Json& f : filters) {
    if (!matchOne(row, f)) return false;
  }
  return true;
}

// Returns a reference either to the static empty list or into params, so params must outlive the
// result. A missing or null entry means no filters.
const Json& filtersOf(const Json& params) {
  static const Json kEmpty = Json::array();
  if (!params.is_array() || params.empty() || params[0].is_null()) return kEmpty;
  if (!params[0].is_array()) invalid("Query filters must be a list");
  return params[0];
}

const Json& optionsOf(const Json& params) {
  static const Json kEmpty = Json::object();
  if (!params.is_array() || params.size() < 2 || params[1].is_null()) return kEmpty;
  if (!params[1].is_object()) invalid("Query options must be an object");
  return params[1];
}

struct OrderKey {
  std::string path;
  bool descending = false;
  bool nullsFirst = true;
};

// The nulls prefix comes before the minus sign: "nulls_last:-size" sorts by "size", descending,
// with nulls at the end.
std::vector<OrderKey> orderKeys(const Json& options) {
  std::vector<OrderKey> keys;
  auto it = options.find("order_by");
  if (it == options.end() || it->is_null()) return keys;
  if (!it->is_array()) invalid("order_by must be a list");
  for (const Json& item : *it) {
    if (!item.is_string()) invalid("order_by entries must be texts");
    std::string_view s = item.get_ref<const std::string&>();
    OrderKey key;
    if (s.starts_with("nulls_first:")) {
      s.remove_prefix(12);
    } else if (s.starts_with("nulls_last:")) {
      key.nullsFirst = false;
      s.remove_prefix(11);
    }
    if (s.starts_with("-")) {
      key.descending = true;
      s.remove_prefix(1);
    }
    key.path = std::string(s);
    keys.push_back(std::move(key));
  }
  return keys;
}

// Rows compare on their keys in order; nulls (and absent members) sort first
// unless asked otherwise, values of different kinds by kind.
bool rowLess(const Json& a, const Json& b, const std::vector<OrderKey>& keys) {
  for (const OrderKey& key : keys) {
    Json x = lookup(a, key.path);
    Json y = lookup(b, key.path);
    if (x == y) continue;
    // Decided before the direction is looked at, so descending order does not move the nulls.
    if (x.is_null() || y.is_null()) return x.is_null() == key.nullsFirst;
    bool less = x < y;
    // Equal values were skipped above, so !less means strictly greater and the strict ordering
    // that the sort needs is kept.
    return key.descending ? !less : less;
  }
  return false;
}

// An absent or null option gives 0, which means no skipping for offset and no cut for limit.
size_t sizeOption(const Json& options, const char* name) {
  auto it = options.find(name);
  if (it == options.end() || it->is_null()) return 0;
  if (!it->is_number_integer() || it->get<int64_t>() < 0)
    invalid(std::string(name) + " must be a non-negative integer");
  return it->get<size_t>();
}

// Anything but a JSON true counts as off, without an error: 1 and "true" do not set the flag.
bool flagOption(const Json& options, const char* name) {
  auto it = options.find(name);
  return it != options.end() && it->is_boolean() && it->get<bool>();
}

Json project(const Json& row, const Json& select) {
  Json out = Json::object();
  for (const Json& field : select) {
    if (field.is_string()) {
      const std::string& path = field.get_ref<const std::string&>();
      Json v = lookup(row, path);
      // A null is kept when the row has the path's first member: {"used": null} with "used.parsed"
      // gives {"used": {"parsed": null}}. Without "used" the field is left out.
      if (!v.is_null() || row.contains(path.substr(0, path.find('.')))) store(out, path, std::move(v));
    } else if (field.is_array() && field.size() == 2 && field[0].is_string() && field[1].is_string()) {
      // The alias is one plain key, so dots in it are not split. An absent field shows up as null.
      out[field[1].get<std::string>()] = lookup(row, field[0].get<std::string>());  // [field, alias]
    } else {
      invalid("select entries must be texts or [field, alias] pairs");
    }
  }
  return out;
}

}  // namespace

std::vector<size_t> MatchRows(const Json& rows, const Json& params) {
  const Json& filters = filtersOf(params);
  const Json& options = optionsOf(params);
  std::vector<size_t> matched;
  if (rows.is_array()) {
    for (size_t i = 0; i < rows.size(); ++i) {
      if (matchAll(rows[i], filters)) matched.push_back(i);
    }
  }
  std::vector<OrderKey> keys = orderKeys(options);
  if (!keys.empty()) {
    // Sorts the indices, not the rows; ties stay in table order.
    std::stable_sort(matched.begin(), matched.end(),
                     [&](size_t a, size_t b) { return rowLess(rows[a], rows[b], keys); });
  }
  if (flagOption(options, "count")) return matched;  // count ignores paging
  // Bounded by the number of matches, so that erase stays in range: offset 5 on 3 matches leaves
  // none.
  size_t offset = std::min(sizeOption(options, "offset"), matched.size());
  matched.erase(matched.begin(), matched.begin() + static_cast<std::ptrdiff_t>(offset));
  size_t limit = sizeOption(options, "limit");
  // The offset is already applied: of 10 matches, offset 4 and limit 3 keep those at positions 4,
  // 5 and 6.
  if (limit > 0 && matched.size() > limit) matched.resize(limit);
  return matched;
}

Json ShapeRows(const Json& rows, const std::vector<size_t>& matched, const Json& params) {
  const Json& options = optionsOf(params);
  // Tested first, so count wins over get and select.
  if (flagOption(options, "count")) return matched.size();
  auto select = options.find("select");
  // An empty select list means whole rows.
  bool hasSelect = select != options.end() && select->is_array() && !select->empty();
  auto shape = [&](size_t i) { return hasSelect ? project(rows[i], *select) : rows[i]; };
  if (flagOption(options, "get")) {
    if (matched.empty()) throw MiddlewareError("ENOENT", "No records matched the query", 2);
    return shape(matched.front());
  }
  Json out = Json::array();
  for (size_t i : matched) out.push_back(shape(i));
  return out;
}

Json RunQuery(const Json& rows, const Json& params) { return ShapeRows(rows, MatchRows(rows, params), params); }

}  // namespace sim
