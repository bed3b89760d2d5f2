#include "families/common/schedule.h"

#include <date/tz.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

namespace tools {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1000000000;
// Schedule numbers beyond this are clamped before the calendar arithmetic:
// a million hours or days is already centuries away.
constexpr int64_t kMaxScheduleNumber = 1000000;
// Zone offsets are looked up for times within years 1..9999; outside, the
// offset at the nearer edge is used.
constexpr int64_t kMinZoneSecond = -62135596800;  // 0001-01-01T00:00:00Z
constexpr int64_t kMaxZoneSecond = 253402300799;  // 9999-12-31T23:59:59Z

// Rounds toward negative infinity, unlike /, so times before 1970 fall on the
// right day.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date; the month is
// normalised into the year first (month 13 is January of the next year).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  int64_t m0 = m - 1;
  y += floorDiv(m0, 12);
  m0 -= floorDiv(m0, 12) * 12;
  int64_t mm = m0 + 1;
  // Years begin in March here, so January and February belong to the year
  // before and the leap day ends a year.
  y -= mm <= 2 ? 1 : 0;
  // Eras of 400 years repeat exactly (146097 days each).
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (mm + (mm > 2 ? -3 : 9)) + 2) / 5;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Day d of the month: d - 1 days after its first day (day 0 is the last
  // day of the previous month).
  // 719468 is the day count from 0000-03-01 to 1970-01-01.
  return era * 146097 + doe - 719468 + (d - 1);
}

struct Civil {
  int64_t year;
  int64_t month;
  int64_t day;
};

// The inverse of daysFromCivil, on the same March-based eras.
Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// Wall-clock seconds of a normalised local date and time, as calendar
// arithmetic carries overflowing fields.
int64_t localSeconds(int64_t y, int64_t m, int64_t d, int64_t hour, int64_t minute) {
  return daysFromCivil(y, m, d) * kSecondsPerDay + hour * 3600 + minute * 60;
}

// Schedule fields are caller text: clamped so the arithmetic cannot overflow.
int64_t clampSchedule(int64_t v) { return std::clamp(v, -kMaxScheduleNumber, kMaxScheduleNumber); }

// Only a bare * means any; "*/2" is a step and counts as a value.
bool isPlainStar(const std::string& v) { return v == "*"; }

// The instant as whole seconds (floored) and the nanoseconds past them.
struct SplitInstant {
  int64_t sec;
  int64_t frac;
};
SplitInstant split(Instant t) {
  const int64_t ns = t.time_since_epoch().count();
  const int64_t sec = floorDiv(ns, kNanosPerSecond);
  return {sec, ns - sec * kNanosPerSecond};
}

// Whether the whole second cand lies strictly before t.
bool before(int64_t cand, const SplitInstant& t) { return cand < t.sec || (cand == t.sec && t.frac > 0); }

// The ends of the representable range, where instants saturate.
constexpr Instant kMinInstant{nanoseconds(std::numeric_limits<int64_t>::min())};
constexpr Instant kMaxInstant{nanoseconds(std::numeric_limits<int64_t>::max())};

// Saturates instead of wrapping: end times come from the appliance and may be
// anything.
Instant instantFromNanos(__int128 ns) {
  if (ns > static_cast<__int128>(std::numeric_limits<int64_t>::max())) return kMaxInstant;
  if (ns < static_cast<__int128>(std::numeric_limits<int64_t>::min())) return kMinInstant;
  return Instant(nanoseconds(static_cast<int64_t>(ns)));
}

// A default Location is UTC; one shared instance is the fallback.
const Location& utc() {
  static const Location loc;
  return loc;
}

// The next run as a Unix second.
int64_t nextRunSeconds(const core::Json* schedule, Instant reference, const Location& loc) {
  // A list or range is read by its first number, so for such schedules the
  // result is the earliest candidate, an approximation.
  const int64_t minute = clampSchedule(leadingNumber(scheduleField(schedule, "minute")));
  const int64_t hour = clampSchedule(leadingNumber(scheduleField(schedule, "hour")));
  const std::string dom = scheduleField(schedule, "dom");
  const std::string dow = scheduleField(schedule, "dow");

  const SplitInstant now = split(reference);
  // The calendar fields are read in the zone's local time at this instant.
  const int64_t local = now.sec + loc.OffsetAt(now.sec);
  const int64_t days = floorDiv(local, kSecondsPerDay);
  const int64_t secOfDay = local - days * kSecondsPerDay;
  const Civil today = civilFromDays(days);
  const int64_t nowHour = secOfDay / 3600;
  const int64_t nowMinute = (secOfDay % 3600) / 60;
  const int64_t weekday = days + 4 - floorDiv(days + 4, 7) * 7;  // 1970-01-01 was a Thursday

  // Weekly: dow set, dom any.
  if (!isPlainStar(dow) && isPlainStar(dom)) {
    int64_t target = clampSchedule(leadingNumber(dow));
    // Cron allows 7 for Sunday as well as 0.
    if (target == 7) target = 0;
    int64_t offset = (target - weekday + 7) % 7;  // the remainder keeps the dividend's sign
    // Today's tick has passed, or is now: next week.
    if (offset == 0 && (hour < nowHour || (hour == nowHour && minute <= nowMinute))) offset = 7;
    // An overflowing day is fine: localSeconds carries it into the next month.
    return loc.FromLocal(localSeconds(today.year, today.month, today.day + offset, hour, minute));
  }
  // Monthly: dom set, dow any.
  if (!isPlainStar(dom) && isPlainStar(dow)) {
    const int64_t target = clampSchedule(leadingNumber(dom));
    const int64_t cand = loc.FromLocal(localSeconds(today.year, today.month, target, hour, minute));
    // Not yet passed this month, else the same day next month; a day 31 in a
    // short month carries into the next, as the calendar arithmetic does.
    if (!before(cand, now)) return cand;
    return loc.FromLocal(localSeconds(today.year, today.month + 1, target, hour, minute));
  }
  // Anything else is read as daily: today at that time, or tomorrow.
  const int64_t cand = loc.FromLocal(localSeconds(today.year, today.month, today.day, hour, minute));
  if (!before(cand, now)) return cand;
  return loc.FromLocal(localSeconds(today.year, today.month, today.day + 1, hour, minute));
}

// IANA zone names: components of letters, digits, "_", "+" and "-".
const re2::RE2& zoneNamePattern() {
  // No dots and no leading slash, so no name can reach outside the zone
  // database.
  static const re2::RE2 pattern("^[A-Za-z0-9_+-]+(/[A-Za-z0-9_+-]+)*$");
  return pattern;
}

}  // namespace

std::optional<Location> Location::Load(std::string_view name) {
  // 255 bytes is far beyond any real zone name.
  if (name.empty() || name.size() > 255 || !re2::RE2::FullMatch(name, zoneNamePattern())) return std::nullopt;
  try {
    Location loc;
    loc.zone_ = date::locate_zone(name);
    loc.name_ = std::string(name);
    return loc;
  } catch (const std::exception&) {
    // locate_zone throws for an unknown name; that simply means no zone.
    return std::nullopt;
  }
}

int64_t Location::OffsetAt(int64_t unixSeconds) const {
  if (zone_ == nullptr) return 0;
  // The zone database covers years 1 to 9999; beyond, the edge offset stands in.
  const int64_t s = std::clamp(unixSeconds, kMinZoneSecond, kMaxZoneSecond);
  return zone_->get_info(date::sys_seconds(seconds(s))).offset.count();
}

int64_t Location::FromLocal(int64_t localSeconds) const {
  if (zone_ == nullptr) return localSeconds;
  const int64_t s = std::clamp(localSeconds, kMinZoneSecond, kMaxZoneSecond);
  // info.first is the offset before a change: a skipped time is read with it, and
  // a repeated time takes its first occurrence.
  const date::local_info info = zone_->get_info(date::local_seconds(seconds(s)));
  return localSeconds - info.first.offset.count();
}

NasZone nasTimezone(const core::Context& ctx, velmora::Caller& client) {
  try {
    // A failure of the call or the parse means UTC with the note: a time computed
    // in UTC beats no answer.
    const core::Json reply = core::Parse(client.Call(ctx, "system.info", core::Json::array()));
    if (!reply.is_object()) return {};
    const auto it = reply.find("timezone");
    if (it == reply.end() || !it->is_string()) return {};
    const std::string name = it->get<std::string>();
    if (name.empty()) return {};
    std::optional<Location> loc = Location::Load(name);
    if (!loc) return {};
    return {*loc, name, false};
  } catch (const std::exception&) {
    return {};
  }
}

std::string formatInLocation(int64_t unixSeconds, const Location* loc) {
  const Location& zone = loc != nullptr ? *loc : utc();
  // Times from the appliance may be anything; keep the calendar arithmetic
  // in range (this is still some three billion years).
  constexpr int64_t kLimit = 100000000000000000;
  unixSeconds = std::clamp(unixSeconds, -kLimit, kLimit);
  const int64_t offset = zone.OffsetAt(unixSeconds);
  const int64_t local = unixSeconds + offset;
  const int64_t days = floorDiv(local, kSecondsPerDay);
  const int64_t secOfDay = local - days * kSecondsPerDay;
  const Civil c = civilFromDays(days);
  // Years before 1 print with their sign and four digits.
  std::string out = c.year >= 0 ? fmt::format("{:04d}", c.year) : fmt::format("-{:04d}", -c.year);
  out += fmt::format("-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.month, c.day, secOfDay / 3600, (secOfDay % 3600) / 60,
                     secOfDay % 60);
  // Z for UTC, as RFC 3339 writes it.
  if (offset == 0) return out + "Z";
  const int64_t abs = offset < 0 ? -offset : offset;
  return out + fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', abs / 3600, (abs % 3600) / 60);
}

std::string formatInLocation(Instant t, const Location* loc) { return formatInLocation(split(t).sec, loc); }

int64_t leadingNumber(std::string_view text) {
  size_t i = 0;
  // As %d reads: leading blanks, an optional sign, then digits.
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // No digit: nothing was read.
  if (i >= text.size() || std::isdigit(static_cast<unsigned char>(text[i])) == 0) return 0;
  // Accumulated as a negative number, whose range is one larger.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t v = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0; ++i) {
    const int digit = text[i] - '0';
    if (v < (kMin + digit) / 10) return 0;  // out of range: the conversion fails
    v = v * 10 - digit;
  }
  if (negative) return v;
  // -kMin does not fit: a positive 2^63 is out of range as well.
  return v == kMin ? 0 : -v;
}

std::string scheduleField(const core::Json* schedule, std::string_view key) {
  if (schedule == nullptr || !schedule->is_object()) return "";
  const auto it = schedule->find(key);
  if (it == schedule->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string formatCronSchedule(const core::Json* schedule) {
  const std::string minute = scheduleField(schedule, "minute");
  const std::string hour = scheduleField(schedule, "hour");
  const std::string dom = scheduleField(schedule, "dom");
  const std::string dow = scheduleField(schedule, "dow");

  if (!isPlainStar(dow) && isPlainStar(dom)) {
    // 0 and 7 both name Sunday, as in cron.
    static const char* const kDays[] = {"Sunday",   "Monday", "Tuesday",  "Wednesday",
                                        "Thursday", "Friday", "Saturday", "Sunday"};
    std::string day;
    // Only a single digit names a day; a list or range gets none.
    if (dow.size() == 1 && dow[0] >= '0' && dow[0] <= '7') day = kDays[dow[0] - '0'];
    return fmt::format("Weekly on {} at {}:{}", day, hour, minute);
  }
  if (!isPlainStar(dom) && isPlainStar(dow)) {
    // The suffix follows the first number; 11, 12 and 13 fall through to "th".
    const char* suffix = "th";
    switch (leadingNumber(dom)) {
      case 1:
      case 21:
      case 31:
        suffix = "st";
        break;
      case 2:
      case 22:
        suffix = "nd";
        break;
      case 3:
      case 23:
        suffix = "rd";
        break;
      default:
        break;
    }
    return fmt::format("Monthly on {}{} at {}:{}", dom, suffix, hour, minute);
  }
  if (!isPlainStar(hour) && !isPlainStar(minute)) return fmt::format("Daily at {}:{}", hour, minute);
  if (isPlainStar(hour) && !isPlainStar(minute)) return fmt::format("Hourly at :{}", minute);
  return fmt::format("Custom: {} {} {} * {}", minute, hour, dom, dow);
}

std::string calculateNextRun(const core::Json* schedule, Instant reference, const Location* loc) {
  const Location& zone = loc != nullptr ? *loc : utc();
  return formatInLocation(nextRunSeconds(schedule, reference, zone), &zone);
}

std::string nextCronAtOrAfter(const core::Json* schedule, Instant reference, const Location* loc) {
  // One nanosecond earlier, so a tick exactly at the reference counts for weekly
  // schedules too; the minimum cannot move back.
  const Instant earlier = reference == kMinInstant ? reference : reference - nanoseconds(1);
  return calculateNextRun(schedule, earlier, loc);
}

std::optional<Instant> lastFinishedScrubEnd(const core::Json& pool) {
  if (!pool.is_object()) return std::nullopt;
  const auto scan = pool.find("scan");
  if (scan == pool.end() || !scan->is_object()) return std::nullopt;
  const auto function = scan->find("function");
  const auto state = scan->find("state");
  // Only a finished scrub has an end that counts; a running scrub, a cancelled
  // one or a resilver does not.
  if (function == scan->end() || *function != "SCRUB" || state == scan->end() || *state != "FINISHED") {
    return std::nullopt;
  }
  const auto end = scan->find("end_time");
  if (end == scan->end() || !end->is_object()) return std::nullopt;
  const auto ms = end->find("$date");
  if (ms == end->end()) return std::nullopt;
  const std::optional<double> v = core::NumberValue(*ms);
  if (!v) return std::nullopt;
  // $date is in milliseconds; truncatedInt clamps a huge value.
  const std::optional<int64_t> secs = truncatedInt(core::Json(*v / 1000.0));
  // Saturating: the nanosecond range ends in the year 2262.
  return instantFromNanos(static_cast<__int128>(*secs) * kNanosPerSecond);
}

bool lastScrubWithinThresholdAt(const std::optional<Instant>& end, int64_t threshold, Instant now) {
  // At 1 or less, (threshold - 1) days is no window at all.
  if (threshold <= 1 || !end) return false;
  // 128 bits: either instant may lie at the end of the range.
  const __int128 age = static_cast<__int128>(now.time_since_epoch().count()) - end->time_since_epoch().count();
  const __int128 window = static_cast<__int128>(threshold - 1) * kSecondsPerDay * kNanosPerSecond;
  return age < window;
}

bool lastScrubWithinThreshold(const std::optional<Instant>& end, int64_t threshold) {
  return lastScrubWithinThresholdAt(end, threshold, nowInstant());
}

ScrubEstimate estimateNextScrub(const core::Json* schedule, Instant now, const Location* loc, bool enabled,
                                int64_t threshold, const std::optional<Instant>& end, bool running) {
  // A disabled schedule runs nothing, so there is nothing to estimate.
  if (!enabled) return {};
  // The middleware skips a tick while a scrub runs.
  if (running) return {true, "", "A scrub is currently running; the next cron tick is skipped"};
  const Location& zone = loc != nullptr ? *loc : utc();
  // No finished scrub on record: as far as is known, the next tick is the
  // earliest.
  if (!end) {
    return {true, calculateNextRun(schedule, now, &zone),
            "Earliest possible start (next cron tick); may be later if the pool was created, imported, or scrubbed "
            "within the threshold window"};
  }
  const char* note =
      "Earliest possible start: first cron tick on or after last finished scrub end + (threshold-1)*24h; may be "
      "later on Velmora 25.x or if create/import/scrub activity falls in the window";
  // A threshold of 1 or less never delays a scrub.
  if (threshold <= 1) return {true, calculateNextRun(schedule, now, &zone), note};
  // The earliest moment the threshold allows, then the first tick at or after it
  // (or after now, when that is later).
  const Instant earliest = instantFromNanos(static_cast<__int128>(end->time_since_epoch().count()) +
                                            static_cast<__int128>(threshold - 1) * kSecondsPerDay * kNanosPerSecond);
  const Instant reference = earliest > now ? earliest : now;
  return {true, nextCronAtOrAfter(schedule, reference, &zone), note};
}

void attachNextScrubEstimate(core::Json& target, const core::Json* schedule, bool enabled, int64_t threshold,
                             const Location* loc, Instant now, const std::optional<Instant>& end, bool running) {
  const ScrubEstimate est = estimateNextScrub(schedule, now, loc, enabled, threshold, end, running);
  if (!est.present) return;
  if (!est.estimate.empty()) target["next_scrub_estimate"] = est.estimate;
  target["next_scrub_estimate_note"] = est.note;
}

std::optional<int64_t> poolSizeBytes(const core::Json* pool) {
  if (pool == nullptr || !pool->is_object()) return std::nullopt;
  const auto it = pool->find("size");
  if (it == pool->end()) return std::nullopt;
  return truncatedInt(*it);
}

int64_t estimateScrubDuration(int64_t bytes) {
  // 524288000 bytes/s is 500 MiB/s, a typical scrub rate; whole hours, at least
  // one.
  const double hours = std::trunc(static_cast<double>(bytes) / 524288000.0 / 3600.0);
  return hours <= 0 ? 1 : static_cast<int64_t>(hours);
}

Instant nowInstant() { return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()); }

}  // namespace tools
