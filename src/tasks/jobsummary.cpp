#include "tasks/jobsummary.h"

#include <array>
#include <map>

#include "internal/mwtime/mwtime.h"
#include "redact/redact.h"

namespace tasks {

namespace {

// Bound of each field of an application summary, and the cap from which its container list is dropped.
constexpr size_t kAppFieldBytes = 256;
// Containers listed in an application summary; container_count still gives them all.
constexpr size_t kMaxContainers = 20;
// Bound of each identity field (method, state, id, times) when a summary must shed even those.
constexpr size_t kIdentityFieldBytes = 64;

// The member key of v when v is an object that has it with a non-null value.
const core::Json* member(const core::Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return nullptr;
  return &*it;
}

// True for a member that is present and a text.
bool isText(const core::Json* v) { return v != nullptr && v->is_string(); }

// v with the keys of every object in byte order, as a decoded map is written.
core::Json sortedDeep(const core::Json& v) {
  if (v.is_array()) {
    core::Json out = core::Json::array();
    for (const auto& e : v) out.push_back(sortedDeep(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::map<std::string, const core::Json*> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.emplace(it.key(), &it.value());
  core::Json out = core::Json::object();
  for (const auto& [k, e] : keys) out[k] = sortedDeep(*e);
  return out;
}

// A middleware time as UTC text when it reads as one, else as received.
core::Json readableTime(const core::Json& v) {
  auto normalized = mwtime::Normalize(v);
  if (normalized.seconds > 0) return normalized.text;
  return v;
}

// Measured on the indented form, every line but the first behind a four-space prefix: larger than the
// compact form, so the bound errs on the safe side. A summary that cannot be encoded counts as too large,
// so the shrinking goes on.
size_t summarySize(const core::Json& m) {
  core::EncodeOptions options;
  options.sortKeys = true;
  options.indent = true;
  options.prefix = "    ";
  options.indentUnit = "  ";
  try {
    return core::Encode(m, options).size();
  } catch (...) {
    return kMaxSummaryBytes + 1;
  }
}

bool fits(const core::Json& m) { return summarySize(m) <= kMaxSummaryBytes; }

// Shrinks m in fixed steps, least useful first, stopping as soon as it fits: long texts are cut ever
// shorter, then whole parts are dropped, then the identity fields are cut, and at last only id and state
// remain (they are bounded by then, so that always fits).
void fitSummary(core::Json& m) {
  if (fits(m)) return;
  for (size_t cap : {1024, 512, 256, 128}) {
    shrinkJobText(m, cap);
    if (fits(m)) return;
  }
  // Marked before the drops, so the marker is counted in the size being fitted.
  m["summary_truncated"] = true;
  for (const char* key : {"app", "result", "exception", "error", "progress", "description"}) {
    if (!m.contains(key)) continue;
    m.erase(key);
    if (fits(m)) return;
  }
  for (const char* key : {"method", "state", "id", "time_started", "time_finished"}) {
    if (!m.contains(key)) continue;
    m[key] = boundText(m[key], kIdentityFieldBytes);
    if (fits(m)) return;
  }
  core::Json kept = core::Json::object();
  for (const char* key : {"id", "state", "summary_truncated"}) {
    if (m.contains(key)) kept[key] = m[key];
  }
  m = std::move(kept);
}

// A text member cut to cap bytes; true when it was cut.
bool cutMember(core::Json& obj, const char* key, size_t cap) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return false;
  const auto& s = it->get_ref<const std::string&>();
  if (s.size() <= cap) return false;
  *it = TruncateText(s, cap).text;
  return true;
}

}  // namespace

CutText TruncateText(std::string_view s, size_t max) {
  if (s.size() <= max) return {std::string(s), false};
  size_t pos = max;
  // s is longer than max, so s[max] exists. Backing up over continuation bytes (10xxxxxx) puts the cut
  // before the first byte of the character it would split.
  while (pos > 0 && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) --pos;
  return {std::string(s.substr(0, pos)), true};
}

// Redaction comes first: a cut could split a secret so that the redaction no longer recognises it.
CutText BoundText(std::string_view s, size_t max) { return TruncateText(redact::Text(s), max); }

std::optional<std::string> encodeJson(const core::Json& v) {
  core::EncodeOptions options;
  options.sortKeys = true;
  try {
    // Encode throws only for NaN and infinities, which have no JSON form.
    return core::Encode(v, options);
  } catch (...) {
    return std::nullopt;
  }
}

bool isAppEntry(const core::Json& v) { return isText(member(v, "name")) && isText(member(v, "state")); }

core::Json boundText(const core::Json& v, size_t max) {
  // A text is cut as it is; any other value, when its JSON is too long, becomes the cut JSON text. A value
  // that fits, or cannot be encoded, stays as it is.
  if (v.is_string()) return TruncateText(v.get_ref<const std::string&>(), max).text;
  auto encoded = encodeJson(v);
  if (encoded && encoded->size() > max) return TruncateText(*encoded, max).text;
  return v;
}

BoundedResult BoundResult(const core::Json& v) {
  if (v.is_null()) return {};
  auto full = encodeJson(v);
  if (!full) {
    // No JSON form (NaN or infinity inside): nlohmann's own print, which writes those as null, is shown
    // as a redacted and bounded text instead.
    std::string plain = v.dump(-1, ' ', false, core::Json::error_handler_t::replace);
    return {core::Json(BoundText(plain, kMaxResultBytes).text), true, static_cast<int64_t>(plain.size())};
  }
  // The size reported is that of the value as received, before redaction changes its length.
  auto size = static_cast<int64_t>(full->size());
  core::Json redacted = redact::Value(v);
  auto redactedJson = encodeJson(redacted);
  // A redacted value that cannot be encoded is dropped whole rather than shown in any other form.
  if (!redactedJson) return {std::nullopt, true, size};
  if (redactedJson->size() <= kMaxResultBytes) return {std::move(redacted), false, size};
  // An application record too large to show becomes its summary, which keeps the fields a reader needs;
  // anything else is shown as its cut JSON text.
  if (isAppEntry(redacted)) return {SummarizeApp(redacted), true, size};
  return {core::Json(TruncateText(*redactedJson, kMaxResultBytes).text), true, size};
}

core::Json SummarizeApp(const core::Json& app) {
  // What the app is and whether it can be upgraded; every other field of the record is left out.
  static constexpr std::array kFields = {"name",
                                         "id",
                                         "state",
                                         "version",
                                         "human_version",
                                         "latest_version",
                                         "upgrade_available",
                                         "image_updates_available",
                                         "custom_app"};
  core::Json out = core::Json::object();
  for (const char* key : kFields) {
    if (const auto* v = member(app, key)) out[key] = boundText(*v, kAppFieldBytes);
  }
  const auto* workloads = member(app, "active_workloads");
  const auto* details = workloads != nullptr ? member(*workloads, "container_details") : nullptr;
  if (details != nullptr && details->is_array() && !details->empty()) {
    core::Json containers = core::Json::array();
    for (const auto& c : *details) {
      if (!c.is_object()) continue;
      // Non-objects are skipped before the count is checked, so they take no place in the list.
      if (containers.size() >= kMaxContainers) break;
      core::Json entry = core::Json::object();
      for (const char* key : {"service_name", "image", "state"}) {
        auto it = c.find(key);
        // Every entry has all three keys, null where the container had none, so entries read alike.
        entry[key] = it == c.end() ? core::Json(nullptr) : boundText(*it, kAppFieldBytes);
      }
      containers.push_back(std::move(entry));
    }
    out["containers"] = std::move(containers);
    out["container_count"] = details->size();
  }
  // Sorted like a decoded record, whatever order the fields were added in.
  return sortedDeep(out);
}

core::Json SummarizeJob(const core::Json& job) {
  core::Json m = core::Json::object();
  // Copied as received; fitting cuts the description only when the summary is too large.
  for (const char* key : {"id", "method", "state", "description"}) {
    if (const auto* v = member(job, key)) m[key] = *v;
  }
  if (const auto* progress = member(job, "progress"); progress != nullptr && progress->is_object()) {
    core::Json p = core::Json::object();
    if (const auto* percent = member(*progress, "percent")) p["percent"] = *percent;
    const auto* desc = member(*progress, "description");
    if (isText(desc) && !desc->get_ref<const std::string&>().empty()) {
      p["description"] = BoundText(desc->get_ref<const std::string&>(), kMaxJobTextBytes).text;
    }
    if (!p.empty()) m["progress"] = std::move(p);
  }
  for (const char* key : {"time_started", "time_finished"}) {
    if (const auto* v = member(job, key)) m[key] = readableTime(*v);
  }
  for (const char* key : {"error", "exception"}) {
    const auto* v = member(job, key);
    if (!isText(v) || v->get_ref<const std::string&>().empty()) continue;
    auto bounded = BoundText(v->get_ref<const std::string&>(), kMaxJobTextBytes);
    m[key] = bounded.text;
    if (bounded.cut) m[std::string(key) + "_truncated"] = true;
  }
  if (const auto* result = member(job, "result")) {
    // An application record is always summarised, however small (the health check later puts the live record
    // there); result_size_bytes gives the size of the whole, 0 when it cannot be encoded.
    if (isAppEntry(*result)) {
      m["app"] = SummarizeApp(*result);
      m["result_truncated"] = true;
      auto encoded = encodeJson(*result);
      m["result_size_bytes"] = encoded ? encoded->size() : 0;
    } else {
      auto bounded = BoundResult(*result);
      if (bounded.value) m["result"] = *bounded.value;
      m["result_truncated"] = bounded.truncated;
      if (bounded.truncated) m["result_size_bytes"] = bounded.sizeBytes;
    }
  }
  return FitJobSummary(m);
}

core::Json& FitJobSummary(core::Json& m) {
  // Sorted after fitting, so the summary reads like a decoded record whatever order its members were added
  // or replaced in.
  fitSummary(m);
  m = sortedDeep(m);
  return m;
}

void shrinkJobText(core::Json& m, size_t cap) {
  // One step of fitSummary: every long text member is cut to cap, and a cut description, error, exception
  // or result is marked beside it.
  if (cutMember(m, "description", cap)) m["description_truncated"] = true;
  if (auto it = m.find("progress"); it != m.end() && it->is_object()) {
    core::Json progress = *it;
    if (cutMember(progress, "description", cap)) *it = std::move(progress);
  }
  for (const char* key : {"error", "exception"}) {
    if (cutMember(m, key, cap)) m[std::string(key) + "_truncated"] = true;
  }
  if (auto it = m.find("result"); it != m.end()) {
    if (it->is_string()) {
      if (cutMember(m, "result", cap)) m["result_truncated"] = true;
    } else if (auto encoded = encodeJson(*it); encoded && encoded->size() > cap) {
      // A structured result becomes its cut JSON text; its size is recorded unless an earlier step already
      // recorded the size of the original.
      *it = TruncateText(*encoded, cap).text;
      m["result_truncated"] = true;
      if (!m.contains("result_size_bytes")) m["result_size_bytes"] = encoded->size();
    }
  }
  // Once the cap reaches the app fields' own bound, the container list goes; the app's own fields stay.
  if (auto it = m.find("app");
      it != m.end() && it->is_object() && it->contains("containers") && cap <= kAppFieldBytes) {
    core::Json app = *it;
    app.erase("containers");
    *it = std::move(app);
  }
}

}  // namespace tasks
