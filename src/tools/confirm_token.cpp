#include "tools/confirm_token.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>

#include "internal/core/text.h"

namespace tools {

const core::Error errConfirmationTokenRejected = core::Error::Sentinel("confirmation token rejected");

const std::set<std::string, std::less<>>& confirmationControlArgs() {
  // These say how a call is confirmed, not what it does: the previewing call and
  // the confirming call differ in them and must still hash alike.
  static const std::set<std::string, std::less<>> keys = {"confirm", "confirmation_token", "dry_run"};
  return keys;
}

Digest sha256(std::string_view text) {
  Digest d{};
  unsigned int n = 0;
  if (EVP_Digest(text.data(), text.size(), d.data(), &n, EVP_sha256(), nullptr) != 1 || n != d.size()) {
    // The digest of a memory buffer cannot fail short of a broken library.
    throw core::Error("sha256 failed");
  }
  return d;
}

namespace {

// Every number as a double, so 1 and 1.0 (and a raw 1.0) encode alike.
// A client may rewrite 5 as 5.0 between the preview and the confirmation.
core::Json numbersAsDoubles(const core::Json& v) {
  if (v.is_object()) {
    core::Json out = core::Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = numbersAsDoubles(it.value());
    return out;
  }
  if (v.is_array()) {
    core::Json out = core::Json::array();
    for (const auto& e : v) out.push_back(numbersAsDoubles(e));
    return out;
  }
  if (core::IsNumber(v)) {
    if (auto d = core::NumberValue(v)) return *d;
  }
  return v;
}

// Sorted keys: the hash must not depend on the order in which a client or a
// plan wrote the members.
std::string encodeSorted(const core::Json& v) {
  core::EncodeOptions o;
  o.sortKeys = true;
  return core::Encode(v, o);
}

std::string hexText(const uint8_t* bytes, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s += kHex[bytes[i] >> 4];
    s += kHex[bytes[i] & 0x0f];
  }
  return s;
}

// Every refusal keeps the sentinel as its cause, so a caller can test for it
// with core::Is while the message gives the reason.
core::Error rejected(std::string_view why) {
  return core::Error(fmt::format("{}: {}", errConfirmationTokenRejected.message(), why), errConfirmationTokenRejected);
}

}  // namespace

Digest confirmationArgsHash(const core::Json& args) {
  core::Json filtered = core::Json::object();
  if (args.is_object()) {
    for (auto it = args.begin(); it != args.end(); ++it) {
      if (confirmationControlArgs().count(it.key()) == 0) filtered[it.key()] = numbersAsDoubles(it.value());
    }
  } else {
    // The registry's checks hand over an object; anything else is hashed whole
    // rather than as an empty object, so it still binds.
    filtered = numbersAsDoubles(args);
  }
  return sha256(encodeSorted(filtered));
}

Digest confirmationPlanHashBound(std::string_view method, const std::vector<core::Json>& params,
                                 const core::Json& bind) {
  // The members stay in this order; only nested objects are sorted.
  std::string doc = "{\"method\":";
  doc += core::EncodeCompact(core::Json(std::string(method)));
  doc += ",\"params\":";
  if (params.empty()) {
    doc += "null";
  } else {
    doc += encodeSorted(core::Json(params));
  }
  if (!bind.is_null()) {
    doc += ",\"bind\":";
    doc += encodeSorted(bind);
  }
  doc += '}';
  return sha256(doc);
}

// A digest is uniformly random already, so its first bytes make a good bucket
// hash.
size_t confirmationTokens::DigestHash::operator()(const Digest& d) const noexcept {
  size_t h = 0;
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

core::TimePoint confirmationTokens::SteadyNow() { return core::Clock::now(); }

void confirmationTokens::OsRandom(uint8_t* out, size_t n) {
  // RAND_bytes takes an int length: a larger request is refused, not cut short.
  if (n > static_cast<size_t>(INT_MAX) || RAND_bytes(out, static_cast<int>(n)) != 1) {
    unsigned long code = ERR_get_error();
    // OpenSSL's own reason when its error queue has one, else a fixed text.
    char buf[256] = "random source failed";
    if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
    throw core::Error(buf);
  }
}

confirmationTokens::confirmationTokens(Clock now, RandomSource random)
    : now_(std::move(now)), random_(std::move(random)) {}

std::string confirmationTokens::issueEntry(std::string_view tool, const Digest& argsHash, const Digest& planHash,
                                           bool elicitOnly, std::string_view failurePrefix) {
  // 128 random bits: a token cannot be guessed within its five-minute life.
  uint8_t bytes[16];
  try {
    random_(bytes, sizeof bytes);
  } catch (const core::Error& e) {
    throw core::Wrap(failurePrefix, e);
  } catch (...) {
    // A source that throws something else still ends as a core::Error with the
    // same prefix, not as a fault of the whole call.
    throw core::Wrap(failurePrefix, core::CurrentError());
  }
  std::string text = hexText(bytes, sizeof bytes);
  // Only the digest is kept: the store never holds a text that could confirm a
  // call.
  Digest key = sha256(text);

  // The random bytes were drawn before the lock, as the source may be slow and
  // this lock covers every token operation.
  std::lock_guard lock(mu_);
  core::TimePoint now = now_();
  // Pruned on every issue, which keeps the store bounded without a cleanup thread.
  prune(now);
  entries_[key] = tokenEntry{std::string(tool), argsHash, planHash, now + kConfirmationTTL, false, elicitOnly};
  return text;
}

std::string confirmationTokens::issueWithPlan(std::string_view tool, const Digest& argsHash, const Digest& planHash) {
  return issueEntry(tool, argsHash, planHash, false, "could not generate a confirmation token");
}

std::string confirmationTokens::issueElicit(std::string_view tool, const Digest& argsHash, const Digest& planHash) {
  return issueEntry(tool, argsHash, planHash, true, "could not generate a confirmation prompt");
}

void confirmationTokens::prune(core::TimePoint now) {
  // Expired entries go first; only when live ones still fill the store are the
  // soonest-expiring evicted, having the least time left to be used.
  std::erase_if(entries_, [now](const auto& kv) { return kv.second.expires <= now; });
  // >= so that the entry about to be stored fits.
  while (entries_.size() >= kMaxConfirmationEntries) {
    auto soonest = entries_.begin();
    // A linear scan: it runs only with the store full of live entries.
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.expires < soonest->second.expires) soonest = it;
    }
    entries_.erase(soonest);
  }
}

void confirmationTokens::redeemWithPlan(std::string_view token, std::string_view tool, const Digest& argsHash,
                                        const Digest& planHash) {
  Digest key = sha256(token);
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  core::TimePoint now = now_();
  // A prompt's state is not a token: each is accepted only by its own path, and
  // the refusal reads the same as for an unknown text, giving nothing away.
  if (it == entries_.end() || it->second.elicitOnly) {
    throw rejected(
        "it is unknown (it was not issued by this server, or it expired and was removed, or the server restarted)");
  }
  tokenEntry& e = it->second;
  if (e.used) throw rejected("it was already used; every token executes at most once");
  // An expired entry is removed when met. A used one stays until it expires, so
  // a second redemption is told it was used, not that it is unknown.
  if (now >= e.expires) {
    entries_.erase(it);
    throw rejected(
        fmt::format("it expired; tokens are valid for {}",
                    core::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(kConfirmationTTL))));
  }
  // Spent before the bindings are compared: a token presented with another tool
  // or other arguments is gone as well, so it cannot be probed with variants.
  e.used = true;
  if (e.tool != tool) throw rejected("it was issued for a different tool");
  if (e.argsHash != argsHash) {
    throw rejected("it was issued for different arguments; repeat the previewed call with exactly the same arguments");
  }
  if (e.planHash != planHash) {
    throw rejected("it was issued for a different planned operation (the system state changed since the preview)");
  }
}

std::string promptExpiredText() {
  return fmt::format("the confirmation prompt expired; prompts are valid for {} minutes",
                     std::chrono::duration_cast<std::chrono::minutes>(kConfirmationTTL).count());
}

void confirmationTokens::redeemElicit(std::string_view state, std::string_view tool, const Digest& argsHash,
                                      const Digest& planHash) {
  Digest key = sha256(state);
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  core::TimePoint now = now_();
  // The same rules and order as redeemWithPlan, with texts about the prompt,
  // which is what the human saw.
  if (it == entries_.end() || !it->second.elicitOnly) {
    throw core::Error(
        "the confirmation prompt is unknown (it was not issued by this server, or it expired and was removed, or "
        "the server restarted)");
  }
  tokenEntry& e = it->second;
  if (e.used) throw core::Error("the confirmation prompt was already used; it executes at most once");
  if (now >= e.expires) {
    entries_.erase(it);
    throw core::Error(promptExpiredText());
  }
  e.used = true;
  if (e.tool != tool) throw core::Error("the confirmation prompt was issued for a different tool");
  if (e.argsHash != argsHash) {
    throw core::Error(
        "the confirmation prompt was issued for different arguments; repeat the previewed call with exactly the "
        "same arguments");
  }
  if (e.planHash != planHash) {
    throw core::Error(
        "the confirmation prompt was issued for a different planned operation (the system state changed since the "
        "preview)");
  }
}

bool confirmationTokens::live(std::string_view token) const {
  // Tokens are 32 hex characters; no other text can be one, nor needs hashing.
  if (token.size() != 32) return false;
  Digest key = sha256(token);
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  const tokenEntry& e = it->second;
  // Used, expired and prompt entries do not count: the output redaction leaves
  // visible only a token that can still confirm something.
  return !e.used && !e.elicitOnly && now_() < e.expires;
}

}  // namespace tools
