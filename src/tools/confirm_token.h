// The in-memory store of single-use confirmation tokens and elicitation
// states. Each entry binds the tool, a hash of the call's arguments and a
// hash of the planned middleware call, lives 5 minutes and is spent by its
// first redemption. Only the SHA-256 digest of a token's text is kept. The
// store holds at most 1024 entries and is safe for concurrent use: one lock
// covers every operation, and no other lock is taken while it is held.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/errors.h"
#include "internal/core/json.h"

namespace tools {

// A SHA-256 digest.
using Digest = std::array<uint8_t, 32>;
// The plan hash of a tool without a plan.
inline constexpr Digest kZeroDigest{};

inline constexpr std::chrono::minutes kConfirmationTTL{5};
inline constexpr size_t kMaxConfirmationEntries = 1024;

// Argument keys left out of the arguments hash: confirm,
// confirmation_token, dry_run.
const std::set<std::string, std::less<>>& confirmationControlArgs();

// "the confirmation prompt expired; prompts are valid for 5 minutes"
std::string promptExpiredText();

// "confirmation token rejected": every token redemption failure wraps it.
extern const core::Error errConfirmationTokenRejected;

// SHA-256 of text.
Digest sha256(std::string_view text);

// The digest of the arguments without the control keys, as compact JSON
// with sorted keys, <>& escaped and every number as a double. Two argument
// objects that are equal member for member hash alike. Throws the encoder's
// core::Error for arguments that cannot be encoded (NaN, infinities).
Digest confirmationArgsHash(const core::Json& args);

// The digest of {"method":...,"params":...,"bind":...} (params null when
// empty, bind left out when null), nested keys sorted. Throws the encoder's
// core::Error when the values cannot be encoded.
Digest confirmationPlanHashBound(std::string_view method, const std::vector<core::Json>& params,
                                 const core::Json& bind);

class confirmationTokens {
 public:
  // Readings of a monotonic clock, so wall-clock changes do not move expiry.
  using Clock = std::function<core::TimePoint()>;
  // Fills the buffer with cryptographically random bytes; throws core::Error
  // when the source fails.
  using RandomSource = std::function<void(uint8_t* out, size_t n)>;

  static core::TimePoint SteadyNow();
  static void OsRandom(uint8_t* out, size_t n);  // OpenSSL's RAND_bytes

  explicit confirmationTokens(Clock now = SteadyNow, RandomSource random = OsRandom);
  confirmationTokens(const confirmationTokens&) = delete;
  confirmationTokens& operator=(const confirmationTokens&) = delete;

  // A new 32-character lower-case hex token. Throws core::Error "could not
  // generate a confirmation token: %w" when the random source fails; then
  // nothing is stored.
  std::string issueWithPlan(std::string_view tool, const Digest& argsHash, const Digest& planHash);
  std::string issue(std::string_view tool, const Digest& argsHash) {
    return issueWithPlan(tool, argsHash, kZeroDigest);
  }

  // Spends the token. Throws core::Error wrapping errConfirmationTokenRejected
  // when it is unknown (or an elicitation state), used, expired, or bound to
  // another tool, other arguments or another plan.
  void redeemWithPlan(std::string_view token, std::string_view tool, const Digest& argsHash, const Digest& planHash);
  void redeem(std::string_view token, std::string_view tool, const Digest& argsHash) {
    redeemWithPlan(token, tool, argsHash, kZeroDigest);
  }

  // An elicitation state: like a token, but only redeemElicit accepts it.
  // Throws core::Error "could not generate a confirmation prompt: %w" when
  // the random source fails.
  std::string issueElicit(std::string_view tool, const Digest& argsHash, const Digest& planHash);
  // Spends the state. Throws a plain core::Error with the prompt texts
  // ("the confirmation prompt is unknown (...)", "... was already used ...",
  // "... expired ...", "... was issued for ...") on failure.
  void redeemElicit(std::string_view state, std::string_view tool, const Digest& argsHash, const Digest& planHash);

  // Whether text is an issued, unused, unexpired confirmation token (not a
  // state). Changes nothing.
  bool live(std::string_view token) const;

 private:
  struct tokenEntry {
    std::string tool;
    Digest argsHash{};
    Digest planHash{};
    core::TimePoint expires;
    bool used = false;
    bool elicitOnly = false;
  };
  struct DigestHash {
    size_t operator()(const Digest& d) const noexcept;
  };

  std::string issueEntry(std::string_view tool, const Digest& argsHash, const Digest& planHash, bool elicitOnly,
                         std::string_view failurePrefix);
  // Under mu_: drops expired entries, then the soonest-expiring ones until
  // there is room for one more.
  void prune(core::TimePoint now);

  const Clock now_;
  const RandomSource random_;
  mutable std::mutex mu_;  // guards entries_
  std::unordered_map<Digest, tokenEntry, DigestHash> entries_;
};

}  // namespace tools
