// Helpers shared by the client tests: a log capture and a bounded wait for
// something another thread or the simulated appliance does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/core/log.h"

namespace velmora::testing {

// Captures the process log while it lives; lines without their date prefix.
class LogCapture {
 public:
  LogCapture() {
    core::SetLogSink([this](std::string_view line) {
      std::string text(line.size() > 20 ? line.substr(20) : line);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.push_back(std::move(text));
      }
      cv_.notify_all();
    });
  }
  ~LogCapture() { core::SetLogSink(nullptr); }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  int Count(std::string_view needle) {
    int n = 0;
    for (const auto& l : Lines()) n += l.find(needle) != std::string::npos;
    return n;
  }
  bool Contains(std::string_view needle) { return Count(needle) > 0; }
  // Waits (at most limit) for a line containing needle.
  bool WaitFor(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& l : lines_) {
        if (l.find(needle) != std::string::npos) return true;
      }
      return false;
    });
  }
  std::string All() {
    std::string out;
    for (const auto& l : Lines()) out += l + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Polls pred until it holds or the limit passes; for state that another
// process or server thread changes without telling us.
inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The message of the core::Error that f throws, or "no error".
template <class F>
std::string ErrorOf(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace velmora::testing
