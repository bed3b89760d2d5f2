// Caller: the narrow face of the middleware client that the task poller and
// other lower-level users need. velmora::Client implements it; tests use fakes.
// Implementations must be safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/errors.h"
#include "internal/core/json.h"
#include "velmora/version.h"

namespace velmora {

// The cached middleware version and whether one was ever stored.
struct VersionState {
  Version version;
  core::ErrorPtr err;  // the stored error (an UnsupportedVersionError), or null
  bool loaded = false;
};

class Caller {
 public:
  virtual ~Caller() = default;
  // One middleware call with the default 120-second time-out. params is a
  // JSON array of positional parameters. Returns the reply's result exactly
  // as received (empty when the reply had none); throws core::Error
  // (APICallError, ConnectError, ...) on failure.
  virtual std::string Call(const core::Context& ctx, const std::string& method, const core::Json& params) = 0;
  // The same with a given time-out for the reply.
  virtual std::string CallWithTimeout(const core::Context& ctx, core::Duration timeout, const std::string& method,
                                      const core::Json& params) = 0;
  // The generation of the live login (connecting and logging in first when
  // there is none); throws like a call.
  virtual uint64_t SessionGeneration(const core::Context& ctx) = 0;
  // The last middleware version stored, without any network access; a
  // caller that keeps none reports nothing loaded.
  virtual VersionState CachedServerVersion() { return {}; }
  // Secrets that a started job may repeat (a password its call sent), held
  // under owner (a task id) until released: while held, every echo of them
  // is removed from the string values of each reply and from every log line
  // and error text of any call. Holding again under the same owner replaces
  // its secrets. A caller that scrubs nothing ignores both.
  virtual void HoldSecrets(const std::string& owner, const std::vector<std::string>& secrets) {
    (void)owner;
    (void)secrets;
  }
  virtual void ReleaseSecrets(const std::string& owner) { (void)owner; }
};

}  // namespace velmora
