#include "internal/core/log.h"

#include <ctime>
#include <cstdio>
#include <mutex>
#include <string>

namespace core {

namespace {

std::mutex& sinkMu() {  // guards sink() and serialises writes to stderr
  static std::mutex mu;
  return mu;
}

LogSink& sink() {
  static LogSink s;
  return s;
}

std::string timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return buf;
}

}  // namespace

void Log(std::string_view text) {
  std::string line = timestamp();
  line.append(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard<std::mutex> lock(sinkMu());
  if (sink()) {
    sink()(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void SetLogSink(LogSink s) {
  std::lock_guard<std::mutex> lock(sinkMu());
  sink() = std::move(s);
}

}  // namespace core
