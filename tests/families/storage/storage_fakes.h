// Test doubles for the storage tool tests: a scripted middleware caller that
// records every call.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/errors.h"
#include "internal/core/json.h"
#include "velmora/caller.h"

namespace tools::testing {

// Answers each method from a table of raw replies or functions; a method
// without an answer throws core::Error "no answer for <method>".
class ScriptedCaller : public velmora::Caller {
 public:
  using Answer = std::function<std::string(const core::Json& params)>;

  void ReplyRaw(const std::string& method, std::string raw) {
    answers_[method] = [raw = std::move(raw)](const core::Json&) { return raw; };
  }
  void Reply(const std::string& method, const core::Json& value) { ReplyRaw(method, core::EncodeCompact(value)); }
  void Fail(const std::string& method, std::string message) {
    answers_[method] = [message = std::move(message)](const core::Json&) -> std::string { throw core::Error(message); };
  }
  void Handle(const std::string& method, Answer answer) { answers_[method] = std::move(answer); }

  std::string Call(const core::Context&, const std::string& method, const core::Json& params) override {
    {
      std::lock_guard lock(mu_);
      calls_.emplace_back(method, params);
    }
    const auto it = answers_.find(method);
    if (it == answers_.end()) throw core::Error("no answer for " + method);
    return it->second(params);
  }
  std::string CallWithTimeout(const core::Context& ctx, core::Duration, const std::string& method,
                              const core::Json& params) override {
    return Call(ctx, method, params);
  }
  uint64_t SessionGeneration(const core::Context&) override { return 1; }

  std::vector<std::pair<std::string, core::Json>> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<core::Json> ParamsOf(const std::string& method) const {
    std::vector<core::Json> out;
    for (const auto& [m, p] : Calls()) {
      if (m == method) out.push_back(p);
    }
    return out;
  }

 private:
  std::map<std::string, Answer> answers_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, core::Json>> calls_;
};

// The reply of a query method over rows, honouring only the options offset,
// limit and count (filters and order are the test's business).
inline std::string pagedRows(const core::Json& rows, const core::Json& params) {
  const core::Json options = params.size() > 1 && params[1].is_object() ? params[1] : core::Json::object();
  if (options.value("count", false)) return std::to_string(rows.size());
  const size_t offset = options.value("offset", size_t{0});
  const size_t limit = options.value("limit", rows.size());
  core::Json out = core::Json::array();
  for (size_t i = offset; i < rows.size() && out.size() < limit; ++i) out.push_back(rows[i]);
  return core::EncodeCompact(out);
}

}  // namespace tools::testing
