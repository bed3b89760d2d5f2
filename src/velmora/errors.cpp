#include "velmora/errors.h"

#include <fmt/format.h>

namespace velmora {

namespace {

// The message of a refused call: what the middleware said, then the request
// that drew it. The trace stays out of it (it is long and kept in Trace()).
std::string apiCallErrorText(const std::string& message, int64_t code, const std::string& method,
                             const std::string& params, const std::string& details) {
  std::string text = fmt::format("API error: {} (code {})\n\nRequest:\n  Method: {}", message, code, method);
  if (!params.empty()) text += "\n  Params: " + params;
  if (!details.empty()) text += "\n\nDetails: " + details;
  return text;
}

}  // namespace

// A sentinel, compared by identity: the retry in the client must not depend on a text.
const core::Error ErrRequestNotSent = core::Error::Sentinel("request not sent");

ConnectError::ConnectError(const core::Error& err, bool loginAttempted)
    : ErrorBase("connection failed: " + err.message(), err), loginAttempted_(loginAttempted) {}

APICallError::APICallError(std::string message, int64_t code, std::string method, std::string params,
                           std::string details, std::string trace)
    : ErrorBase(apiCallErrorText(message, code, method, params, details)),
      message_(std::move(message)),
      code_(code),
      method_(std::move(method)),
      params_(std::move(params)),
      details_(std::move(details)),
      trace_(std::move(trace)) {}

// Method and params are this side's and stay as they are; only the middleware's texts are mapped.
APICallError APICallError::MapServerText(const std::function<std::string(const std::string&)>& f) const {
  return APICallError(f(message_), code_, method_, params_, f(details_), f(trace_));
}

}  // namespace velmora
