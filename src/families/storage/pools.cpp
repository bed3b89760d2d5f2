#include "families/storage/pools.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <optional>

#include "families/storage/storage_helpers.h"
#include "tools/capped_list.h"
#include "tools/output_allowlist.h"
#include "tools/reporting.h"
#include "tools/schema.h"

namespace tools {
namespace {

std::vector<core::Json> decodeRows(std::string_view raw, std::string_view what) {
  try {
    return decodeObjectList(raw);
  } catch (const core::Error& e) {
    throw core::Wrap(fmt::format("failed to parse {}", what), e);
  }
}

std::vector<core::Json> decodeRows(std::string_view raw, std::string_view what, FieldList keep) {
  try {
    return decodeObjectList(raw, keep);
  } catch (const core::Error& e) {
    throw core::Wrap(fmt::format("failed to parse {}", what), e);
  }
}

// Digits of a layout field.
bool digits(std::string_view s, size_t& i, size_t n, int& out) {
  // Exactly n digits; i moves only on success, so a failed field leaves the
  // position as it was.
  if (i + n > s.size()) return false;
  int v = 0;
  for (size_t k = 0; k < n; ++k) {
    const char c = s[i + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  i += n;
  out = v;
  return true;
}

// An hour of two digits when its second character is a digit, else one.
bool hourDigits(std::string_view s, size_t& i, int& out) {
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
  // Snapshot names write the hour without a leading zero (_9-30) as well as with
  // one.
  const size_t n = i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9' ? 2 : 1;
  return digits(s, i, n, out);
}

bool literal(std::string_view s, size_t& i, char c) {
  if (i >= s.size() || s[i] != c) return false;
  ++i;
  return true;
}

int daysIn(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian leap years, so a name such as 2023-02-29 holds no date.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

struct DateParts {
  // hour and minute stay -1 for a layout without a time.
  int year = 0, month = 0, day = 0, hour = -1, minute = -1;
};

bool validDate(const DateParts& p) {
  if (p.month < 1 || p.month > 12 || p.day < 1 || p.day > daysIn(p.year, p.month)) return false;
  if (p.hour != -1 && (p.hour > 23 || p.minute > 59)) return false;
  return true;
}

// The whole text in one of the name layouts: dashed (2006-01-02, with
// _15-04 when timed) or compact (20060102, with -1504 when timed).
std::optional<DateParts> parseLayout(std::string_view s, bool dashed, bool timed) {
  DateParts p;
  size_t i = 0;
  bool ok = digits(s, i, 4, p.year);
  if (dashed) {
    ok = ok && literal(s, i, '-') && digits(s, i, 2, p.month) && literal(s, i, '-') && digits(s, i, 2, p.day);
  } else {
    ok = ok && digits(s, i, 2, p.month) && digits(s, i, 2, p.day);
  }
  if (timed) {
    ok = ok && literal(s, i, dashed ? '_' : '-') && hourDigits(s, i, p.hour);
    if (dashed) ok = ok && literal(s, i, '-');
    ok = ok && digits(s, i, 2, p.minute);
  }
  // The whole text must be used: 2024-01-15x holds no date.
  if (!ok || i != s.size() || !validDate(p)) return std::nullopt;
  return p;
}

std::string dateText(const DateParts& p) {
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}", p.year, p.month, p.day);
  if (p.hour != -1) out += fmt::format(" {:02d}:{:02d}", p.hour, p.minute);
  return out;
}

// Compares two text members: nullopt when either is no text.
std::optional<int> compareText(const core::Json& a, const core::Json& b, std::string_view key) {
  const auto x = textField(a, key);
  const auto y = textField(b, key);
  if (!x || !y) return std::nullopt;
  return x->compare(*y);
}

// Only an integer: created_timestamp is always written as one.
std::optional<int64_t> integerField(const core::Json& object, std::string_view key) {
  const core::Json* v = member(object, key);
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  return v->get<int64_t>();
}

std::string showingNote(int64_t count, int64_t total, std::string_view what) {
  return fmt::format("Showing {} of {} {} (limited)", count, total, what);
}

constexpr std::string_view kCappedNote = "limit was capped to 1000";
constexpr std::string_view kUnknownTotalNote = "Snapshot total is unknown; the count query failed";

// The members of a pool.snapshot.query row that simplifySnapshot reads.
constexpr std::array<std::string_view, 7> kSnapshotRecordFields = {"snapshot_name", "dataset", "pool", "properties",
                                                                   "createtxg",     "holds",   "id"};
// The members of a shaped snapshot that the orders of sortSnapshots read.
constexpr std::array<std::string_view, 4> kSnapshotSortFields = {"created_date", "created_timestamp", "dataset",
                                                                 "snapshot_name"};

}  // namespace

mcp::Reply handleQueryPools(const Env& env, const core::Json&) {
  core::Json select = core::Json::array();
  // The allow-list is the select list, so the middleware sends only the fields
  // shown.
  for (const auto& f : kPoolFields) select.push_back(std::string(f));
  // is_upgraded is an extra the middleware computes only when asked.
  const core::Json params =
      core::Json::array({core::Json::array(), {{"select", select}, {"extra", {{"is_upgraded", true}}}}});
  // simplifyPool reads only the allow-listed members.
  std::vector<core::Json> rows = decodeRows(env.caller.Call(env.ctx, "pool.query", params), "pools", kPoolFields);
  CappedList out;
  for (auto& row : rows) {
    if (!out.open()) break;
    out.add(simplifyPool(std::move(row)));
  }
  return mcp::Reply::Sorted(out.take());
}

mcp::Reply handleQueryDatasets(const Env& env, const core::Json& args) {
  // pool is an exact filter ("tank" must not include "tank2"), never a prefix.
  core::Json filters = core::Json::array({datasetTypeFilter()});
  const std::string pool = textOrEmpty(args, "pool");
  if (!pool.empty()) filters.push_back(core::Json::array({"pool", "=", pool}));
  // Every name first, unlimited and small: the total and the child counts need
  // the whole set, while the page below is limited.
  const DatasetNames all = queryDatasetNames(env.ctx, env.caller, filters);

  std::string order = textOrEmpty(args, "order_by");
  if (order.empty()) order = "used";
  const QueryLimit limit = queryLimit(args);
  const bool encryptedOnly = isTrue(args, "encrypted_only");
  core::Json rowFilters = filters;
  // Filtered on the server too, so the limit counts encrypted rows only.
  if (encryptedOnly) rowFilters.push_back(core::Json::array({"encrypted", "=", true}));

  const core::Json options = {
      {"extra",
       // Each dataset is its own row; children are counted from the names instead.
       {{"retrieve_children", false}, {"properties", datasetCapacityFields()}, {"retrieve_user_props", false}}},
      {"limit", limit.limit},
      {"order_by", {datasetServerOrder(order)}}};
  // The reply is read a row at a time and only each row's sort key is kept
  // with its text; the rows that can show are read and shaped again below,
  // so neither the reply's rows nor the shaped rows of a large reply are ever
  // all in memory, and children are counted only for the page.
  const std::string raw = env.caller.Call(env.ctx, "pool.dataset.query", core::Json::array({rowFilters, options}));
  std::vector<std::string_view> texts;  // the rows that pass the filter, as their text in raw
  std::vector<core::Json> keys;         // their sort keys, in the same order
  forEachObject(raw, datasetRecordFields(), "failed to parse datasets", [&](core::Json&& row, std::string_view text) {
    const core::Json d = simplifyDataset(row);
    // Checked again on the row, in case the server's filter and the row disagree.
    if (encryptedOnly && !isTrue(d, "encrypted")) return;
    texts.push_back(text);
    keys.push_back(pickAllowed(d, kDatasetSortFields));
  });
  // Sorted again here: ties fall back to the name, so the order is stable
  // between calls.
  const std::vector<size_t> sorted = stableSortOrder(keys, datasetLess(order));
  std::vector<core::Json>().swap(keys);
  const auto shape = [&](std::string_view text) {
    core::Json d = simplifyDataset(objectFromText(text, datasetRecordFields()));
    if (d["name"].is_string()) d["children_count"] = datasetChildrenCount(d["name"].get<std::string>(), all.names);
    return d;
  };

  int64_t total = static_cast<int64_t>(all.names.size());
  if (encryptedOnly) {
    // The total of encrypted datasets, from the same full name list.
    total = std::count_if(all.names.begin(), all.names.end(),
                          [&](const std::string& n) { return all.encrypted.count(n) != 0; });
  }
  // Cut again: the server's limit is not relied on.
  const auto count = std::min(static_cast<int64_t>(texts.size()), limit.limit);

  // Only dataset_count, a number, is written before the list.
  CappedList shown(CappedList::Around::kSortedPlainBefore);
  for (int64_t k = 0; k < count && shown.open(); ++k) shown.add(shape(texts[sorted[static_cast<size_t>(k)]]));
  core::Json reply = {{"datasets", shown.take()}, {"dataset_count", count}, {"total_datasets", total}};
  if (!pool.empty()) reply["pool_filter"] = pool;
  std::string note;
  if (count < total) note = showingNote(count, total, "datasets");
  if (limit.capped) note = joinNote(note, kCappedNote);
  if (!note.empty()) reply["note"] = note;
  return mcp::Reply::Sorted(std::move(reply));
}

std::string snapshotServerOrder(std::string_view order) {
  // A server order, so a limited page holds the newest or the last names; the
  // reply is sorted again locally.
  if (order == "created") return "-properties.creation.parsed";
  if (order == "dataset") return "dataset";
  return "-snapshot_name";
}

namespace {

// The comparator of sortSnapshots; it reads only kSnapshotSortFields.
std::function<bool(const core::Json&, const core::Json&)> snapshotLess(std::string_view order) {
  const auto nameDescending = [](const core::Json& a, const core::Json& b) {
    const std::optional<int> c = compareText(a, b, "snapshot_name");
    return c && *c > 0;
  };
  if (order == "created") {
    return [nameDescending](const core::Json& a, const core::Json& b) {
      // The creation property first; without it the date read from the name, then
      // the name itself.
      const std::optional<int64_t> x = integerField(a, "created_timestamp");
      const std::optional<int64_t> y = integerField(b, "created_timestamp");
      if (x && y && *x != *y) return *x > *y;
      // A snapshot with a timestamp comes before one without.
      if (x.has_value() != y.has_value()) return x.has_value();
      if (const std::optional<int> c = compareText(a, b, "created_date")) return *c > 0;
      return nameDescending(a, b);
    };
  }
  if (order == "dataset") {
    return [](const core::Json& a, const core::Json& b) {
      const std::optional<int> c = compareText(a, b, "dataset");
      // Stable: the snapshots of one dataset keep the server's order among them.
      return c && *c < 0;
    };
  }
  return nameDescending;
}

}  // namespace

void sortSnapshots(std::vector<core::Json>& snapshots, std::string_view order) {
  stableSortBy(snapshots, snapshotLess(order));
}

std::string parseSnapshotDate(std::string_view name) {
  std::string_view c = name;
  // Periodic snapshot tasks name their snapshots auto-<date>.
  if (c.substr(0, 5) == "auto-") c.remove_prefix(5);
  // The most specific layout first: date and time, the date before an
  // underscore suffix, the date alone, then the compact forms.
  if (const auto p = parseLayout(c, true, true)) return dateText(*p);
  // u > 0: a name that starts with "_" has no date before it.
  if (const size_t u = c.find('_'); u != std::string_view::npos && u > 0) {
    if (const auto p = parseLayout(c.substr(0, u), true, false)) return dateText(*p);
  }
  if (const auto p = parseLayout(c, true, false)) return dateText(*p);
  if (const auto p = parseLayout(c, false, true)) return dateText(*p);
  if (const auto p = parseLayout(c, false, false)) return dateText(*p);
  return "";
}

core::Json simplifySnapshot(const core::Json& record) {
  core::Json out = core::Json::object();
  // Always present, null when missing, so every row has the same base.
  for (const char* key : {"snapshot_name", "dataset", "pool"}) {
    const core::Json* v = member(record, key);
    out[key] = v != nullptr ? *v : core::Json(nullptr);
  }
  const core::Json* propsPtr = mapField(record, "properties");
  const core::Json props = propsPtr != nullptr ? *propsPtr : core::Json(nullptr);

  // The ZFS creation property is authoritative; the date in the name is only a
  // fallback, marked as such by created_source.
  const DateText created = snapshotCreated(props);
  if (created.seconds > 0) {
    out["created"] = created.text;
    out["created_timestamp"] = created.seconds;
    out["created_source"] = "zfs_property";
  } else if (const auto name = textField(record, "snapshot_name")) {
    if (const std::string date = parseSnapshotDate(*name); !date.empty()) {
      out["created_date"] = date;
      out["created_source"] = "snapshot_name";
    }
  }
  if (const std::optional<int64_t> used = snapshotPropertyBytes(props, "used")) {
    out["used_bytes"] = *used;
    out["used"] = formatBytes(*used);
  }
  if (const std::optional<int64_t> referenced = snapshotPropertyBytes(props, "referenced")) {
    out["referenced_bytes"] = *referenced;
    out["referenced"] = formatBytes(*referenced);
  }
  if (const auto txg = textField(record, "createtxg")) out["createtxg"] = *txg;
  // Only the hold tags are shown, sorted for a stable reply.
  if (const core::Json* holds = mapField(record, "holds"); holds != nullptr && !holds->empty()) {
    std::vector<std::string> tags;
    for (const auto& [tag, v] : holds->items()) tags.push_back(tag);
    std::sort(tags.begin(), tags.end());
    out["holds_count"] = static_cast<int64_t>(holds->size());
    out["holds"] = tags;
  }
  // id is the full name, dataset@snapshot.
  if (const auto id = textField(record, "id")) out["full_name"] = *id;
  return out;
}

HeldSnapshots queryHeldSnapshots(const core::Context& ctx, velmora::Caller& client, const core::Json& filters,
                                 const core::Json& extra, std::string_view order, int64_t limit) {
  HeldSnapshots out;
  std::vector<core::Json> held;
  bool complete = false;
  // Holds cannot be filtered on the server, so pages are read and filtered here,
  // at most kMaxHeldScanRows rows in all.
  while (out.scanned < kMaxHeldScanRows) {
    // Pages of at least 50 rows, so a small limit does not mean many small
    // calls, and never past the scan bound.
    const int64_t page = std::min(std::max<int64_t>(limit, 50), kMaxHeldScanRows - out.scanned);
    core::Json options = {{"extra", extra}, {"limit", page}, {"order_by", {snapshotServerOrder(order)}}};
    // offset walks the same server order page by page.
    if (out.scanned > 0) options["offset"] = out.scanned;
    const std::vector<core::Json> rows =
        decodeRows(client.Call(ctx, "pool.snapshot.query", core::Json::array({filters, options})), "snapshots");
    // An empty page: every match has been read.
    if (rows.empty()) {
      complete = true;
      break;
    }
    for (const auto& row : rows) {
      core::Json s = simplifySnapshot(row);
      if (integerField(s, "holds_count").value_or(0) > 0) held.push_back(std::move(s));
    }
    out.scanned += static_cast<int64_t>(rows.size());
    // A short page is the last one.
    if (static_cast<int64_t>(rows.size()) < page) {
      complete = true;
      break;
    }
    // Enough held snapshots for the limit: stop reading.
    if (static_cast<int64_t>(held.size()) >= limit) break;
  }
  // Sorted before the cut, so the limit keeps the first in the requested order.
  sortSnapshots(held, order);
  out.found = static_cast<int64_t>(held.size());
  if (out.found > limit) held.resize(static_cast<size_t>(limit));
  out.snapshots = std::move(held);
  out.complete = complete;
  // stopped: the scan bound ended the search, not the data or the limit.
  out.stopped = !complete && out.scanned >= kMaxHeldScanRows;
  return out;
}

mcp::Reply handleQuerySnapshots(const Env& env, const core::Json& args) {
  core::Json filters = core::Json::array();
  const std::string dataset = textOrEmpty(args, "dataset");
  const std::string pool = textOrEmpty(args, "pool");
  if (!dataset.empty()) filters.push_back(core::Json::array({"dataset", "=", dataset}));
  if (!pool.empty()) filters.push_back(core::Json::array({"pool", "=", pool}));
  const bool holdsOnly = isTrue(args, "holds_only");
  const bool withHolds = holdsOnly || isTrue(args, "include_holds");
  // Only the three properties the reply shows.
  core::Json extra = {{"properties", {"creation", "used", "referenced"}}};
  // Holds cost the middleware a lookup per snapshot, so they are asked for only
  // when wanted.
  if (withHolds) extra["holds"] = true;
  std::string order = textOrEmpty(args, "order_by");
  if (order.empty()) order = "name";
  const QueryLimit limit = queryLimit(args);

  std::vector<core::Json> snapshots;    // holds_only: the page, shaped and sorted
  std::string raw;                      // otherwise: the reply,
  std::vector<std::string_view> texts;  // its rows' text
  std::vector<size_t> sorted;           // and the page, as indexes into texts
  bool totalKnown = false;
  int64_t total = 0;
  std::string note;
  if (holdsOnly) {
    HeldSnapshots held = queryHeldSnapshots(env.ctx, env.caller, filters, extra, order, limit.limit);
    snapshots = std::move(held.snapshots);
    // Only a complete scan makes the held count a total.
    totalKnown = held.complete;
    total = held.found;
    if (held.stopped) {
      note = fmt::format(
          "Stopped after scanning {} snapshots; more snapshots with holds may exist. Narrow the query with a pool or "
          "dataset filter",
          held.scanned);
    } else if (!held.complete && static_cast<int64_t>(snapshots.size()) == limit.limit) {
      // Ended by the limit: more held snapshots may follow.
      note = fmt::format("Showing {} snapshots with holds (limited)", snapshots.size());
    }
  } else {
    const core::Json options = {{"extra", extra}, {"limit", limit.limit}, {"order_by", {snapshotServerOrder(order)}}};
    raw = env.caller.Call(env.ctx, "pool.snapshot.query", core::Json::array({filters, options}));
    // The reply is read a row at a time and only each row's sort key is kept
    // with its text; the rows that can show are read and shaped again below,
    // so neither the reply's rows nor the shaped rows of a large reply are
    // ever all in memory.
    std::vector<core::Json> keys;
    forEachObject(raw, kSnapshotRecordFields, "failed to parse snapshots",
                  [&](core::Json&& row, std::string_view text) {
                    texts.push_back(text);
                    keys.push_back(pickAllowed(simplifySnapshot(row), kSnapshotSortFields));
                  });
    sorted = stableSortOrder(keys, snapshotLess(order));
    // A short page holds every match, so its size is the total without a count
    // query.
    if (static_cast<int64_t>(texts.size()) < limit.limit) {
      totalKnown = true;
      total = static_cast<int64_t>(texts.size());
    } else if (const QueryCount c = queryCount(env.ctx, env.caller, "pool.snapshot.query", filters); c.ok) {
      // Otherwise a count query; when that fails the total is reported unknown
      // rather than guessed.
      totalKnown = true;
      total = c.count;
    } else {
      note = std::string(kUnknownTotalNote);
    }
    // Cut again: the server's limit is not relied on.
    if (static_cast<int64_t>(sorted.size()) > limit.limit) sorted.resize(static_cast<size_t>(limit.limit));
  }

  const auto count = static_cast<int64_t>(holdsOnly ? snapshots.size() : sorted.size());
  CappedList shown;
  if (holdsOnly) {
    for (auto& s : snapshots) {
      if (!shown.open()) break;
      shown.add(std::move(s));
    }
  } else {
    for (size_t k = 0; k < sorted.size() && shown.open(); ++k) {
      shown.add(simplifySnapshot(objectFromText(texts[sorted[k]], kSnapshotRecordFields)));
    }
  }
  core::Json reply = {{"snapshots", shown.take()}, {"snapshot_count", count}, {"holds_included", withHolds}};
  if (totalKnown) reply["total_snapshots"] = total;
  if (!dataset.empty()) reply["dataset_filter"] = dataset;
  if (!pool.empty()) reply["pool_filter"] = pool;
  if (holdsOnly) reply["holds_filter"] = "only snapshots with holds";
  if (!totalKnown && note.empty()) note = std::string(kUnknownTotalNote);
  if (totalKnown && count < total) note = joinNote(note, showingNote(count, total, "snapshots"));
  if (limit.capped) note = joinNote(note, kCappedNote);
  if (!note.empty()) reply["note"] = note;
  return mcp::Reply::Sorted(std::move(reply));
}

ToolTable poolTools() {
  return {{.name = "query_pools",
           .safety = kRead,
           .description =
               "Query storage pools with their status, capacity, and health information. Returns allow-listed pool "
               "fields, RAIDZ expansion progress, a compact topology (type, path, name, guid, status, disk, device, "
               "and trimmed read/write/checksum error stats), and a trimmed scrub/resilver scan; it does not pass "
               "through the raw middleware record.",
           .schema = {{"type", "object"}, {"properties", core::Json::object()}},
           .handle = handleQueryPools}};
}

ToolTable queryTools() {
  core::Json datasets = {
      {"pool", prop("string", "Optional: Filter datasets by pool name (exact match; tank does not include tank2)")},
      {"limit", prop("integer", "Optional: Maximum number of datasets to return (default: 50, maximum: 1000)")},
      {"order_by", prop("string",
                        "Optional: Sort by 'used' (space usage), 'available', or 'name' (default: used "
                        "descending)")},
      {"encrypted_only", prop("boolean", "Optional: Return only encrypted datasets (default: false)")}};
  datasets["limit"]["minimum"] = 1;
  datasets["order_by"]["enum"] = {"used", "available", "name"};
  core::Json snapshots = {
      {"dataset", prop("string", "Optional: Filter snapshots by parent dataset name")},
      {"pool", prop("string", "Optional: Filter snapshots by pool name")},
      {"limit", prop("integer", "Optional: Maximum number of snapshots to return (default: 50, maximum: 1000)")},
      {"order_by", prop("string",
                        "Optional: Sort by 'name' (snapshot name, default descending), 'dataset' (parent "
                        "dataset), or 'created' (parsed from name if available)")},
      {"holds_only", prop("boolean",
                          "Optional: Return only snapshots with holds that prevent deletion (default: "
                          "false). Implies include_holds.")},
      {"include_holds", prop("boolean",
                             "Optional: Include each snapshot's holds (default: false; one extra lookup "
                             "per snapshot on the NAS)")}};
  snapshots["limit"]["minimum"] = 1;
  snapshots["order_by"]["enum"] = {"name", "dataset", "created"};
  return {
      {.name = "query_datasets",
       .safety = kRead,
       .description =
           "Query datasets with optional filtering and sorting. Returns simplified dataset information with "
           "capacity, encryption status, and usage details. Use 'limit' to control result size (default: 50, "
           "maximum: 1000), 'order_by' to sort by size, and 'encrypted_only' to filter.",
       .schema = objectSchema(std::move(datasets)),
       .handle = handleQueryDatasets},
      {.name = "query_snapshots",
       .safety = kRead,
       .description =
           "Query ZFS snapshots with optional filtering and sorting. Returns simplified snapshot information with "
           "creation info, sizes and dataset. Holds are included only with 'include_holds' or 'holds_only' (they "
           "cost an extra lookup per snapshot). Use 'limit' to control result size (default: 50, maximum: 1000), "
           "'order_by' to sort.",
       .schema = objectSchema(std::move(snapshots)),
       .handle = handleQuerySnapshots},
  };
}

}  // namespace tools
