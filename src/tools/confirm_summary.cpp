#include "tools/confirm_summary.h"

#include "internal/core/text.h"
#include "redact/redact.h"

namespace tools {

namespace {

// Reserved while more facts follow: the note and its separator byte.
constexpr long long kNoteReserve = static_cast<long long>(kMoreChangesNotShown.size()) + 1;

// Redacted before it is measured or cut: cutting first could leave part of a
// secret that the redaction no longer recognises.
std::string displayText(std::string_view s) { return std::string(core::TrimSpace(redact::Text(s))); }

}  // namespace

bool ConfirmSummary::empty() const { return core::TrimSpace(headline).empty(); }

ConfirmSummary ConfirmSummary::forDisplay() const {
  ConfirmSummary out;
  out.headline = displayText(headline);
  // Signed sizes: the headline is never cut, so room can drop below zero.
  const long long budget = static_cast<long long>(kConfirmSummaryBudget);
  long long taken = static_cast<long long>(out.headline.size());
  for (size_t i = 0; i < facts.size(); ++i) {
    std::string fact = displayText(facts[i]);
    if (fact.empty()) continue;
    const long long n = static_cast<long long>(fact.size());
    const long long room = budget - taken;
    // Room for the note is kept while more facts follow, and for a fact that will
    // be cut, since the note then comes right after it.
    const bool last = i + 1 == facts.size();
    const long long reserve = (!last || n + 1 > room) ? kNoteReserve : 0;
    // The fact, its separator byte and the note kept behind it must all fit.
    if (n + reserve + 1 > room) {
      // A cut fact is shown only when at least one byte of its own survives beside
      // its separator, the note and the three-byte ellipsis.
      if (budget - 1 - taken - reserve > 3) {
        out.facts.push_back(truncateBytes(fact, budget - 4 - taken - reserve) + "...");
      }
      out.facts.emplace_back(kMoreChangesNotShown);
      break;
    }
    out.facts.push_back(std::move(fact));
    // Each fact is counted with its separator byte.
    taken += n + 1;
  }
  return out;
}

core::Json ToJson(const ConfirmSummary& summary) {
  core::Json j = core::Json::object();
  j["headline"] = summary.headline;
  if (!summary.facts.empty()) j["facts"] = summary.facts;
  return j;
}

ConfirmSummary newConfirmSummary(std::string headline, std::vector<std::string> facts) {
  return ConfirmSummary{std::move(headline), std::move(facts)};
}

std::string confirmShown(std::string_view key, const core::Json& value) {
  const std::string k(key);
  // Redacted inside an object under its own key, so the key-based rules (a
  // password, a token) apply as they would to the whole record.
  core::Json one = core::Json::object();
  one[k] = value;
  try {
    core::Json shown = redact::Value(one);
    auto it = shown.find(k);
    // A key the redaction removes shows as null.
    return core::EncodeCompact(it == shown.end() ? core::Json() : *it);
  } catch (const core::Error&) {
    // Whatever the redaction cannot handle is withheld, never shown raw.
    return std::string(redact::kRedacted);
  }
}

std::string confirmFact(std::string_view key, const core::Json& value) {
  return std::string(key) + ": " + confirmShown(key, value);
}

std::string confirmBoolFact(std::string_view key, bool flag) { return confirmFact(key, core::Json(flag)); }

std::string truncateBytes(std::string_view text, long long max) {
  if (max < 1 || static_cast<size_t>(max) >= text.size()) return std::string(text);
  const size_t limit = static_cast<size_t>(max);
  size_t end = 0;
  while (end < limit) {
    const auto lead = static_cast<unsigned char>(text[end]);
    // Whole code points only, stopping at the first invalid sequence too, so the
    // prefix is valid UTF-8 as a whole and a prompt never carries a broken tail.
    size_t len = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
    if (end + len > limit || !core::ValidUtf8(text.substr(end, len))) break;
    end += len;
  }
  return std::string(text.substr(0, end));
}

}  // namespace tools
