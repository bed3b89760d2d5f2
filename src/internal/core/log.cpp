#include "internal/core/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace core {

namespace {

// Function-local statics, so a line logged during static initialisation
// finds them built.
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
  // localtime_r, not localtime: lines are logged from many threads and
  // localtime's result buffer is shared.
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return buf;
}

}  // namespace

void Log(std::string_view text) {
  // The line is built before the lock is taken, so the lock covers only the write.
  std::string line = timestamp();
  line.append(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard<std::mutex> lock(sinkMu());
  // The sink runs under the lock as well, so a test sees whole lines in order;
  // a sink must therefore not log.
  if (sink()) {
    sink()(line);
    return;
  }
  // One write per line under the lock: lines from different threads never
  // interleave. The flush puts the line out at once even when stderr has a buffer.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void SetLogSink(LogSink s) {
  std::lock_guard<std::mutex> lock(sinkMu());
  sink() = std::move(s);
}

}  // namespace core
