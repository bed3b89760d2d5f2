/*
 * Makes one middleware request through the Env's caller and decodes the reply, here for a single
 * object and through queryRows for lists.
 */
#include "tools/calls.h"

#include "internal/core/errors.h"
#include "tools/reply.h"

namespace tools {

core::Json callObject(const Env& env, const std::string& method, const core::Json& params, std::string_view callPrefix,
                      std::string_view parsePrefix) {
  std::string raw;
  try {
    raw = env.caller.Call(env.ctx, method, params);
  } catch (const core::Error& e) {
    throw core::Wrap(callPrefix, e);
  }
  // Kept apart from the call's try block so a decoding error gets only parsePrefix; exceptions
  // other than core::Error pass through unwrapped.
  try {
    return decodeObject(raw);
  } catch (const core::Error& e) {
    throw core::Wrap(parsePrefix, e);
  }
}

std::vector<core::Json> callRows(const Env& env, const std::string& method, const core::Json& params,
                                 std::string_view callPrefix, std::string_view parsePrefix, FieldList keep) {
  // An empty keep means no filter, so it takes the overload without a field list.
  if (keep.empty()) return queryRows(env.ctx, env.caller, method, params, callPrefix, parsePrefix);
  return queryRows(env.ctx, env.caller, method, params, callPrefix, parsePrefix, keep);
}

}  // namespace tools
