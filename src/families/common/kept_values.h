// Keeping values that were shown redacted. A client that read a stored
// configuration saw each secret as "[REDACTED]"; when it sends the
// configuration back, a value that is exactly the marker asks to keep the
// stored value at that place. This module names places in a decoded value
// (ValuePath), finds markers, restores stored values behind exact markers,
// refuses a restore whose marker no longer points at the same secret (the
// guards), masks kept places for previews, and compares values and storage
// entries. Pure functions that never change their inputs; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "internal/core/json.h"

namespace kept {

// A place inside a decoded JSON value: object keys and list indexes from the
// outside in; the empty path is the value itself.
class ValuePath {
 public:
  using Element = std::variant<std::string, int64_t>;

  ValuePath() = default;
  // A new path with one element more; this path is not changed.
  ValuePath append(Element e) const;
  // storage.data[0].host_path_config.path; [0].a; "" for the empty path.
  std::string String() const;
  const std::vector<Element>& elements() const { return elements_; }
  size_t size() const { return elements_.size(); }
  // The first n elements.
  ValuePath prefix(size_t n) const;

 private:
  std::vector<Element> elements_;
};

std::vector<std::string> valuePathNames(const std::vector<ValuePath>& paths);

// The value at path, or nullptr when a step does not exist (a null value
// found counts as found).
const core::Json* getValuePath(const core::Json& value, const ValuePath& path);
// Replaces the value at an existing, non-empty path by "[REDACTED]".
void setValuePath(core::Json& value, const ValuePath& path);
// A copy with "[REDACTED]" at every given path that exists.
core::Json maskValuePaths(const core::Json& object, const std::vector<ValuePath>& paths);

// Whether v is a text that is exactly "[REDACTED]".
bool isMarker(const core::Json* v);
// The member names of an object in byte order, so walks, errors and kept
// lists come out the same on every run.
std::vector<std::string> keysInOrder(const core::Json& object);

// The first string holding "[REDACTED]" anywhere in it, depth first with
// object keys in byte order and list elements in index order.
std::optional<ValuePath> findRedactionMarker(const core::Json& value, const ValuePath& start = {});

struct Restored {
  core::Json values;
  std::vector<ValuePath> kept;  // sorted by their text
};
// Puts the stored text back behind every exact marker whose place exists on
// the stored side. Throws core::Error "<prefix><path> is the redaction
// marker [REDACTED], but <source> has no non-empty text value at that path
// to keep; ..." or "... contains the redaction marker [REDACTED] inside a
// longer value; ...".
Restored restoreRedactedValuesFrom(const core::Json& provided, const core::Json* stored, const std::string& prefix,
                                   const std::string& source);
// With the prefix "values." and the source "the current app config".
Restored restoreRedactedValues(const core::Json& provided, const core::Json* current);

// Throws unless the read tool redacts the stored value at every kept path and
// the new values would still be redacted there.
void checkKeptRedacted(const std::vector<ValuePath>& kept, const core::Json& stored, const core::Json& next,
                       const std::string& prefix, const std::string& tool);
// Throws when an entry around the kept path changes one of
// keptIdentityFields, or one of the members that say where a secret goes
// (host, hostname, server, url, uri, address, endpoint), unless that entry
// is an application storage entry (which has its own location guard).
void checkKeptIdentity(const ValuePath& path, const core::Json& stored, const core::Json& next,
                       const std::string& prefix);
// The guard of update_app: checkKeptRedacted with get_app_config, then per
// path the identity check and the storage-entry location check.
void checkKeptValues(const std::vector<ValuePath>& kept, const core::Json& stored, const core::Json& next);

// The confirmation fact that names the kept places: "kept at stored value
// (not shown) for: " and the names joined by ", "; none when nothing was kept.
std::vector<std::string> keptValuesFacts(const std::vector<std::string>& kept);

// Compact JSON with sorted keys compared; absent equals null.
bool jsonValuesEqual(const core::Json* a, const core::Json* b);
bool isStorageEntryShape(const core::Json& value);
std::string storageEntryType(const core::Json& entry);
// The host path, zq_volume "name", or for any other type the type followed
// by every member of its config that says where it connects ("nfs
// server:path", "cifs server:path", "smb server=h share=s"); "unknown" for an
// entry without a type, "" for no entry. A kept secret goes only to an entry
// whose location text is unchanged.
std::string storageEntryLocation(const core::Json* entry);
// Whether the entry is neither a host path nor a volume and its config names
// where it connects (server, host, share, path, url and the like).
bool storageEntryConnectsRemotely(const core::Json& entry);
bool storageLocationUnchanged(const core::Json* a, const core::Json* b);

}  // namespace kept
