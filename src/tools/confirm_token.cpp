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

size_t confirmationTokens::DigestHash::operator()(const Digest& d) const noexcept {
  size_t h = 0;
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

core::TimePoint confirmationTokens::SteadyNow() { return core::Clock::now(); }

void confirmationTokens::OsRandom(uint8_t* out, size_t n) {
  if (n > static_cast<size_t>(INT_MAX) || RAND_bytes(out, static_cast<int>(n)) != 1) {
    unsigned long code = ERR_get_error();
    char buf[256] = "random source failed";
    if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
    throw core::Error(buf);
  }
}

confirmationTokens::confirmationTokens(Clock now, RandomSource random)
    : now_(std::move(now)), random_(std::move(random)) {}

std::string confirmationTokens::issueEntry(std::string_view tool, const Digest& argsHash, const Digest& planHash,
                                           bool elicitOnly, std::string_view failurePrefix) {
  uint8_t bytes[16];
  try {
    random_(bytes, sizeof bytes);
  } catch (const core::Error& e) {
    throw core::Wrap(failurePrefix, e);
  } catch (...) {
    throw core::Wrap(failurePrefix, core::CurrentError());
  }
  std::string text = hexText(bytes, sizeof bytes);
  Digest key = sha256(text);

  std::lock_guard lock(mu_);
  core::TimePoint now = now_();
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
  std::erase_if(entries_, [now](const auto& kv) { return kv.second.expires <= now; });
  while (entries_.size() >= kMaxConfirmationEntries) {
    auto soonest = entries_.begin();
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
  if (it == entries_.end() || it->second.elicitOnly) {
    throw rejected(
        "it is unknown (it was not issued by this server, or it expired and was removed, or the server restarted)");
  }
  tokenEntry& e = it->second;
  if (e.used) throw rejected("it was already used; every token executes at most once");
  if (now >= e.expires) {
    entries_.erase(it);
    throw rejected(
        fmt::format("it expired; tokens are valid for {}",
                    core::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(kConfirmationTTL))));
  }
  e.used = true;
  if (e.tool != tool) throw rejected("it was issued for a different tool");
  if (e.argsHash != argsHash) {
    throw rejected("it was issued for different arguments; repeat the previewed call with exactly the same arguments");
  }
  if (e.planHash != planHash) {
    throw rejected("it was issued for a different planned operation (the system state changed since the preview)");
  }
}

void confirmationTokens::redeemElicit(std::string_view state, std::string_view tool, const Digest& argsHash,
                                      const Digest& planHash) {
  Digest key = sha256(state);
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  core::TimePoint now = now_();
  if (it == entries_.end() || !it->second.elicitOnly) {
    throw core::Error(
        "the confirmation prompt is unknown (it was not issued by this server, or it expired and was removed, or "
        "the server restarted)");
  }
  tokenEntry& e = it->second;
  if (e.used) throw core::Error("the confirmation prompt was already used; it executes at most once");
  if (now >= e.expires) {
    entries_.erase(it);
    throw core::Error(fmt::format("the confirmation prompt expired; prompts are valid for {} minutes",
                                  std::chrono::duration_cast<std::chrono::minutes>(kConfirmationTTL).count()));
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
  if (token.size() != 32) return false;
  Digest key = sha256(token);
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  const tokenEntry& e = it->second;
  return !e.used && !e.elicitOnly && now_() < e.expires;
}

}  // namespace tools
