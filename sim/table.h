// A table of rows behind a mutex of its own: the state of one area of the
// simulated appliance. Rows keep their order; each is named by a key taken
// from it, and keyed operations see the first row with the key. Every
// operation holds the lock for its whole length, so handlers and tests share
// a table across threads; the callbacks of Update, Read and Change run under
// the lock and must not reach into another table (each lock is a leaf).
#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/json.h"
#include "query.h"

namespace sim {

// Rows is the container: std::vector<Row>, or a JSON array for JSON rows,
// which the query language reads as it is.
template <class Row, class Rows = std::vector<Row>>
class Table {
 public:
  using KeyOf = std::function<core::Json(const Row&)>;

  Table(KeyOf keyOf, Rows rows) : keyOf_(std::move(keyOf)), rows_(std::move(rows)) {}

  Rows Snapshot() const {  // a copy of every row, in order
    std::lock_guard lock(mu_);
    return rows_;
  }
  void Replace(Rows rows) {
    std::lock_guard lock(mu_);
    rows_ = std::move(rows);
  }
  std::optional<Row> Get(const core::Json& key) const {
    std::lock_guard lock(mu_);
    const auto it = find(key);
    if (it == rows_.end()) return std::nullopt;
    return *it;
  }
  // Replaces the row with the same key, or appends the row.
  void Set(Row row) {
    std::lock_guard lock(mu_);
    const auto it = find(keyOf_(row));
    if (it == rows_.end()) {
      rows_.push_back(std::move(row));
    } else {
      *it = std::move(row);
    }
  }
  // Returns false when no row has the key.
  bool Erase(const core::Json& key) {
    std::lock_guard lock(mu_);
    const auto it = find(key);
    if (it == rows_.end()) return false;
    rows_.erase(it);
    return true;
  }
  // Runs change(Row&) on the row with the key; returns false when there is
  // none.
  template <class F>
  bool Update(const core::Json& key, F change) {
    std::lock_guard lock(mu_);
    const auto it = find(key);
    if (it == rows_.end()) return false;
    change(*it);
    return true;
  }
  // read(const Rows&) and change(Rows&) see the whole table at once, for a
  // query without a copy or a change that must check before it writes; each
  // returns what its callback returns.
  template <class F>
  auto Read(F read) const {
    std::lock_guard lock(mu_);
    return read(static_cast<const Rows&>(rows_));
  }
  template <class F>
  auto Change(F change) {
    std::lock_guard lock(mu_);
    return change(rows_);
  }

 private:
  auto find(const core::Json& key) const {
    return std::find_if(rows_.begin(), rows_.end(), [&](const Row& r) { return keyOf_(r) == key; });
  }
  auto find(const core::Json& key) {
    return std::find_if(rows_.begin(), rows_.end(), [&](const Row& r) { return keyOf_(r) == key; });
  }

  const KeyOf keyOf_;
  mutable std::mutex mu_;  // guards rows_
  Rows rows_;
};

// A table of JSON objects in a JSON array, keyed by one member (a row
// without it has a null key), that answers the query language (query.h).
class JsonTable : public Table<core::Json, core::Json> {
 public:
  JsonTable(std::string keyMember, core::Json rows)
      : Table([member = std::move(keyMember)](
                  const core::Json& row) { return row.is_object() ? row.value(member, core::Json()) : core::Json(); },
              rows.is_array() ? std::move(rows) : core::Json::array()) {}

  // The reply of a query method over the rows; throws what RunQuery throws.
  core::Json Query(const core::Json& params) const {
    return Read([&](const core::Json& rows) { return RunQuery(rows, params); });
  }
};

}  // namespace sim
