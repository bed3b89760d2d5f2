// A tool registry for the server tests: tools are functions of the test,
// some registered but not listed (as the policy hides them), and every call
// is recorded with its arguments and elicitation data.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "mcp/types.h"
#include "stdio_fakes.h"

namespace mcp::testing {

class FakeRegistry : public ToolRegistry, public ToolCallerElicit, public ConfirmationTokens {
 public:
  using Fn = std::function<ElicitResult(const core::Context&, const core::Json& args, const Elicitation&)>;

  struct Call {
    std::string name;
    core::Json args;
    Elicitation elicitation;
  };

  void Add(Tool tool, Fn fn, bool listed = true) {
    if (listed) listed_.push_back(tool);
    fns_[tool.name] = std::move(fn);
  }
  // A listed tool that answers text.
  void AddText(const std::string& name, std::string text) {
    Add(Tool{name, "says " + name, core::Json{{"type", "object"}}, std::nullopt},
        [text](const core::Context&, const core::Json&, const Elicitation&) {
          return ElicitResult{text, {}};
        });
  }

  mcp::Reply CallTool(const core::Context& ctx, const std::string& name, const core::Json& args) override {
    return CallToolElicit(ctx, name, args, Elicitation{}).reply;
  }
  ElicitResult CallToolElicit(const core::Context& ctx, const std::string& name, const core::Json& args,
                              const Elicitation& elicitation) override {
    Fn fn;
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(Call{name, args, elicitation});
      cv_.notify_all();
      auto it = fns_.find(name);
      if (it == fns_.end()) throw core::Error("unknown tool: " + name);
      fn = it->second;
    }
    return fn(ctx, args, elicitation);
  }
  std::vector<Tool> ListTools() const override {
    std::vector<Tool> out = listed_;
    std::sort(out.begin(), out.end(), [](const Tool& a, const Tool& b) { return a.name < b.name; });
    return out;
  }
  ToolInfo FindTool(std::string_view name) const override {
    bool exists = fns_.count(std::string(name)) > 0;
    return ToolInfo{exists, exists && inMemory.count(std::string(name)) > 0};
  }
  bool IsConfirmationToken(std::string_view text) const override { return live.count(std::string(text)) > 0; }

  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // Waits until at least n calls were made.
  std::vector<Call> WaitForCalls(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, kWaitBound, [&] { return calls_.size() >= n; });
    return calls_;
  }

  std::set<std::string> live;      // live confirmation tokens
  std::set<std::string> inMemory;  // tools the session may run on its reader's thread

 private:
  std::vector<Tool> listed_;
  std::map<std::string, Fn> fns_;
  std::mutex mu_;  // guards calls_
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

// A gate the test opens; tools wait on it (or on their context).
class Latch {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits for the gate or the end of ctx; true when the gate opened.
  bool Wait(const core::Context& ctx) {
    core::Context::Registration wake = ctx.OnDone([this] {
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, kWaitBound, [&] { return open_ || ctx.Done(); });
    return open_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace mcp::testing
