// Time and schedule arithmetic of the scrub, snapshot and replication
// tools: the appliance's time zone, instants as RFC 3339
// text in a zone, cron-like schedule objects described in one line and
// stepped to their next run, the last finished scrub of a pool, the
// threshold rule that makes a scrub recent, and scrub duration estimates.
// Stateless; thread-safe. Only nasTimezone calls the middleware. Numbers
// from schedules, pools and arguments are clamped before any arithmetic, so
// no input overflows.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/json.h"
#include "tools/members.h"
#include "velmora/caller.h"

namespace date {
class time_zone;
}

namespace tools {

// A point in time, to the nanosecond.
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// A time zone of the platform's time-zone database, found by its IANA name;
// the default is UTC. Cheap to copy.
class Location {
 public:
  Location() = default;
  // The zone of that name, or nullopt when the database has none (or the
  // name is not a zone name at all). The name is only ever looked up in the
  // database's list of zones, never used as a path.
  static std::optional<Location> Load(std::string_view name);

  const std::string& Name() const { return name_; }
  // The zone's offset from UTC, in seconds, at a Unix second.
  int64_t OffsetAt(int64_t unixSeconds) const;
  // The Unix second of a wall-clock time (seconds since 1970-01-01 00:00 of
  // the local calendar). A time skipped by a clock change is read with the
  // offset before the change; a repeated one takes its first occurrence.
  int64_t FromLocal(int64_t localSeconds) const;

 private:
  const date::time_zone* zone_ = nullptr;  // null: UTC
  std::string name_ = "UTC";
};

struct NasZone {
  Location location;
  std::string name = "UTC";
  bool fallback = true;  // UTC was substituted
};

// The note callers add when the zone fell back.
inline constexpr std::string_view kNasTimezoneUnavailableNote = "NAS timezone unavailable; next_run computed in UTC";

// The zone named by system.info's timezone. Never fails: a failed call, a
// reply that is no object, a missing, empty or unknown name all give UTC
// with the fallback flag set. Every call asks the middleware.
NasZone nasTimezone(const core::Context& ctx, velmora::Caller& client);

// RFC 3339 with whole seconds and the zone's numeric offset (Z when it is 0).
std::string formatInLocation(Instant t, const Location* loc = nullptr);
std::string formatInLocation(int64_t unixSeconds, const Location* loc = nullptr);

// The value a scanf-style %d reads from the start of text (leading blanks,
// a sign, digits); 0 when there is none or it does not fit 64 bits.
int64_t leadingNumber(std::string_view text);
// The schedule member as text ("" when absent or no text; a missing
// schedule reads as an object of empty members).
std::string scheduleField(const core::Json* schedule, std::string_view key);

// One line of English: "Weekly on Sunday at 2:0", "Monthly on 15th at ...",
// "Daily at 3:30", "Hourly at :30" or "Custom: m h dom * dow".
std::string formatCronSchedule(const core::Json* schedule);

// The next run of the schedule after the reference (a tick exactly at the
// reference counts for daily and monthly schedules), as time text in loc.
std::string calculateNextRun(const core::Json* schedule, Instant reference, const Location* loc = nullptr);
// calculateNextRun of the reference minus one nanosecond: a tick exactly at
// the reference counts for every kind of schedule.
std::string nextCronAtOrAfter(const core::Json* schedule, Instant reference, const Location* loc = nullptr);

// The end of the pool's last scan when it is a finished scrub.
std::optional<Instant> lastFinishedScrubEnd(const core::Json& pool);
// Whether a scrub that ended at end is recent under the threshold: now minus
// end strictly below (threshold - 1) days. Thresholds of 1 or less never
// make a scrub recent.
bool lastScrubWithinThresholdAt(const std::optional<Instant>& end, int64_t threshold, Instant now);
bool lastScrubWithinThreshold(const std::optional<Instant>& end, int64_t threshold);

struct ScrubEstimate {
  bool present = false;
  std::string estimate;  // may be empty while present
  std::string note;
};
ScrubEstimate estimateNextScrub(const core::Json* schedule, Instant now, const Location* loc, bool enabled,
                                int64_t threshold, const std::optional<Instant>& end, bool running);
// Sets next_scrub_estimate (when not empty) and next_scrub_estimate_note on
// target when an estimate is present.
void attachNextScrubEstimate(core::Json& target, const core::Json* schedule, bool enabled, int64_t threshold,
                             const Location* loc, Instant now, const std::optional<Instant>& end, bool running);

// The pool's size as a whole byte count, when it is a JSON number.
std::optional<int64_t> poolSizeBytes(const core::Json* pool);
// Whole hours at 500 MiB/s, at least 1.
int64_t estimateScrubDuration(int64_t bytes);

// The current time to the nanosecond.
Instant nowInstant();

}  // namespace tools
