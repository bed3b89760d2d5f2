// Test doubles for standard input and output: a pipe-like source that the
// test feeds while the transport reads, and a sink that collects output
// lines and lets the test wait for them. Waits give up after a generous
// bound so that a broken test fails instead of hanging; no test asserts on
// time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/errors.h"
#include "internal/core/json.h"
#include "mcp/lines.h"

namespace mcp::testing {

inline constexpr auto kWaitBound = std::chrono::seconds(20);

class PipeSource : public ByteSource, public Closer {
 public:
  void Feed(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    cv_.notify_all();
  }
  void FeedLine(const std::string& line) { Feed(line + "\n"); }
  void FeedJson(const core::Json& msg) { FeedLine(core::EncodeCompact(msg)); }
  // The end of input, after what was fed.
  void End() { Close(); }
  // The next read fails with this error (after what was fed).
  void FailWith(std::string message) {
    std::lock_guard<std::mutex> lock(mu_);
    failure_ = std::move(message);
    cv_.notify_all();
  }

  size_t Read(char* buf, size_t n) override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !data_.empty() || closed_ || failure_; });
    if (data_.empty()) {
      if (failure_) throw core::Error(*failure_);
      return 0;
    }
    size_t take = std::min(n, data_.size());
    std::copy_n(data_.begin(), take, buf);
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(take));
    return take;
  }
  void Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<char> data_;
  bool closed_ = false;
  std::optional<std::string> failure_;
};

class LineSink : public ByteSink {
 public:
  void Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (failure_) throw core::Error(*failure_);
    writes_.emplace_back(data);
    cv_.notify_all();
  }
  void FailWith(std::string message) {
    std::lock_guard<std::mutex> lock(mu_);
    failure_ = std::move(message);
  }

  // Every write so far (each should be one whole line).
  std::vector<std::string> Writes() {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }
  // Waits until at least n writes arrived; returns them all.
  std::vector<std::string> WaitForWrites(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, kWaitBound, [&] { return writes_.size() >= n; });
    return writes_;
  }
  // Waits for the first written message whose id is id (a JSON value).
  core::Json WaitForReply(const core::Json& id) {
    std::unique_lock<std::mutex> lock(mu_);
    std::optional<core::Json> found;
    cv_.wait_for(lock, kWaitBound, [&] {
      for (const std::string& w : writes_) {
        core::Json m = core::Parse(w);
        if (m.contains("id") && m["id"] == id && (m.contains("result") || m.contains("error"))) {
          found = m;
          return true;
        }
      }
      return false;
    });
    return found.value_or(core::Json());
  }
  // Waits for the first written request of method (a server request).
  core::Json WaitForRequest(const std::string& method) {
    std::unique_lock<std::mutex> lock(mu_);
    std::optional<core::Json> found;
    cv_.wait_for(lock, kWaitBound, [&] {
      for (const std::string& w : writes_) {
        core::Json m = core::Parse(w);
        if (m.value("method", "") == method) {
          found = m;
          return true;
        }
      }
      return false;
    });
    return found.value_or(core::Json());
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> writes_;
  std::optional<std::string> failure_;
};

}  // namespace mcp::testing
