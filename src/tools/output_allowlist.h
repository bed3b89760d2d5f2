// Allow-lists of the middleware fields that tool replies show, the
// projections and record shapers built on them (pools, vdevs, SMB and NFS
// shares, alerts, available updates), ZFS property flattening, middleware
// date objects as readable text, and reading JSON values as integers. No
// operation changes its input or fails; unexpected shapes are dropped or
// passed as stated. Stateless and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/core/json.h"

namespace tools {

using FieldList = std::span<const std::string_view>;

// The order matters where a list is also the select option of a query
// (pools, SMB and NFS shares).
inline constexpr std::array<std::string_view, 22> kPoolFields = {
    "id",       "name",        "guid",      "path", "status",   "status_code",   "status_detail", "healthy",
    "warning",  "size",        "allocated", "free", "freeing",  "fragmentation", "size_str",      "allocated_str",
    "free_str", "is_upgraded", "autotrim",  "scan", "topology", "expand"};
inline constexpr std::array<std::string_view, 11> kPoolScanFields = {
    "function",        "state", "start_time",       "end_time",        "percentage",  "errors",
    "total_secs_left", "pause", "bytes_to_process", "bytes_processed", "bytes_issued"};
inline constexpr std::array<std::string_view, 9> kPoolExpandFields = {
    "state",          "expanding_vdev",       "start_time",      "end_time",  "bytes_to_reflow",
    "bytes_reflowed", "waiting_for_resilver", "total_secs_left", "percentage"};
inline constexpr std::array<std::string_view, 9> kVdevFields = {"type", "path",   "name",  "guid",    "status",
                                                                "disk", "device", "stats", "children"};
inline constexpr std::array<std::string_view, 3> kVdevStatsFields = {"read_errors", "write_errors", "checksum_errors"};
inline constexpr std::array<std::string_view, 12> kSmbShareFields = {
    "id",       "name",      "path",
    "enabled",  "comment",   "purpose",
    "readonly", "browsable", "access_based_share_enumeration",
    "locked",   "audit",     "options"};
inline constexpr std::array<std::string_view, 3> kSmbAuditFields = {"enable", "watch_list", "ignore_list"};
inline constexpr std::array<std::string_view, 23> kSmbOptionsFields = {"purpose",
                                                                       "aapl_name_mangling",
                                                                       "recyclebin",
                                                                       "path_suffix",
                                                                       "hostsallow",
                                                                       "hostsdeny",
                                                                       "guestok",
                                                                       "streams",
                                                                       "durablehandle",
                                                                       "shadowcopy",
                                                                       "fsrvp",
                                                                       "home",
                                                                       "acl",
                                                                       "afp",
                                                                       "timemachine",
                                                                       "timemachine_quota",
                                                                       "vuid",
                                                                       "auto_snapshot",
                                                                       "auto_dataset_creation",
                                                                       "dataset_naming_schema",
                                                                       "grace_period",
                                                                       "auto_quota",
                                                                       "remote_path"};
inline constexpr std::array<std::string_view, 15> kNfsShareFields = {
    "id",           "path",          "enabled",     "ro",           "comment",  "networks",         "hosts",
    "maproot_user", "maproot_group", "mapall_user", "mapall_group", "security", "expose_snapshots", "locked",
    "aliases"};
inline constexpr std::array<std::string_view, 13> kAlertFields = {
    "uuid",      "id",   "source", "klass",     "node",     "datetime", "last_occurrence",
    "dismissed", "text", "level",  "formatted", "one_shot", "args"};
inline constexpr std::array<std::string_view, 2> kAvailableUpdateFields = {"train", "version"};
inline constexpr std::array<std::string_view, 3> kUpdateVersionFields = {"version", "release_notes",
                                                                         "release_notes_url"};

// A new object with exactly the listed keys that object has (values
// unchanged, nulls kept), in sorted key order; null when object is no object.
core::Json pickAllowed(const core::Json& object, FieldList fields);
// pickAllowed of an object; null for every other value.
core::Json pickAllowedMap(const core::Json& value, FieldList fields);
// An object's projection or null (keep set); nullopt for any other value
// (the caller removes the member).
std::optional<core::Json> projectAllowedObject(const core::Json& value, FieldList fields);
// For a ZFS property object, its non-null parsed, else its non-null value,
// else nullopt; any other value unchanged.
std::optional<core::Json> zfsPropValue(const core::Json& value);
// A boolean, text or number (raw numbers included).
bool isScalarValue(const core::Json& value);

// The pool as the pool listing shows it: allow-listed, autotrim flattened, scan
// and expand projected with readable dates, topology projected.
// Each takes its record by value: a caller done with it moves it in.
core::Json simplifyPool(core::Json pool);
core::Json simplifyPoolTopology(core::Json topology);  // null unless an object
core::Json simplifyPoolVdevs(core::Json vdevs);        // always a list
core::Json simplifyPoolVdev(core::Json vdev);
core::Json simplifySMBShare(const core::Json& share);
core::Json simplifyNFSShare(const core::Json& share);
core::Json simplifyAlert(const core::Json& alert);
core::Json simplifyAvailableVersion(const core::Json& update);

// The value with every {"$date": x} object (exactly one member, x not null)
// replaced by its parseBootEnvCreated text.
core::Json readableDates(const core::Json& value);
// readableDates of an object; null when the result is no object.
core::Json readableDatesMap(const core::Json& object);

struct DateText {
  std::string text;     // UTC RFC 3339 for a time, else the value's raw text
  int64_t seconds = 0;  // Unix seconds; 0 when the value is no time
};
// The middleware time value as mwtime::Normalize reads it; null gives "" and 0.
DateText parseBootEnvCreated(const core::Json& value);
// The creation time in a snapshot's properties (creation.parsed, then
// creation.rawvalue); "" and 0 when neither is a time.
DateText snapshotCreated(const core::Json& properties);

// A JSON value as an integer argument: integers as they are (unsigned ones
// up to 2^31 - 1), doubles through floatToInt, raw number text as a 64-bit
// integer or through floatToInt; nullopt for anything else.
std::optional<int64_t> toInt(const core::Json& value);
// The value when it is whole and within the 32-bit signed range.
std::optional<int64_t> floatToInt(double value);

}  // namespace tools
