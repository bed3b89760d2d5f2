// The error records of the middleware client that callers branch on: a
// failed middleware call (APICallError), a failure to reach the appliance
// (ConnectError) and the sentinel of a request frame that was never written.
// Errors are immutable values; every text in them is already scrubbed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "internal/core/errors.h"

namespace velmora {

// "request not sent": in the chain of a request whose frame could not be written.
extern const core::Error ErrRequestNotSent;

// A failure to reach the appliance: "connection failed: " and the cause.
class ConnectError : public core::ErrorBase<ConnectError> {
 public:
  ConnectError(const core::Error& err, bool loginAttempted = false);
  // The cause (also cause() of the chain).
  const core::Error& Err() const { return *cause(); }
  // A login had started on a connection that was lost, and reconnecting failed.
  bool LoginAttempted() const { return loginAttempted_; }

 private:
  bool loginAttempted_;
};

// A middleware call that the middleware refused. Message, Details and Trace
// are scrubbed; Params are redacted. The text leaves out the trace.
class APICallError : public core::ErrorBase<APICallError> {
 public:
  APICallError(std::string message, int64_t code, std::string method, std::string params, std::string details,
               std::string trace);
  const std::string& Message() const { return message_; }
  int64_t Code() const { return code_; }
  const std::string& Method() const { return method_; }
  const std::string& Params() const { return params_; }
  const std::string& Details() const { return details_; }
  const std::string& Trace() const { return trace_; }
  // A copy whose Message, Details and Trace are f of each.
  APICallError MapServerText(const std::function<std::string(const std::string&)>& f) const;

 private:
  std::string message_;
  int64_t code_;
  std::string method_;
  std::string params_;
  std::string details_;
  std::string trace_;
};

}  // namespace velmora
