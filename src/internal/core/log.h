// The process logger: every line goes to standard error as
// "YYYY/MM/DD HH:MM:SS " (local time) plus the text and one line feed, written
// whole under concurrency. Library code logs only through here. Does not
// redact: callers pass text that is already safe to log.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string_view>

namespace core {

// Writes one log line; a trailing line feed in text is not doubled.
void Log(std::string_view text);

template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  Log(fmt::format(f, std::forward<Args>(args)...));
}

// Replaces where lines go (tests capture them); nullptr restores stderr.
// The sink receives the whole line with its prefix and line feed.
using LogSink = std::function<void(std::string_view line)>;
void SetLogSink(LogSink sink);

}  // namespace core
