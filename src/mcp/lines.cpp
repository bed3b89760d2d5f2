#include "mcp/lines.h"

#include <cstring>

namespace mcp {

const core::Error ErrLineTooLong = core::Error::Sentinel("line too long");

LineReader::LineReader(ByteSource& source, int64_t max, size_t bufferSize)
    : source_(source), max_(max), buffer_(bufferSize > 0 ? bufferSize : kBufferSize) {}

std::string_view LineReader::readSlice(SliceEnd& end) {
  size_t scanned = start_;
  for (;;) {
    const void* nl = std::memchr(buffer_.data() + scanned, '\n', end_ - scanned);
    if (nl != nullptr) {
      size_t stop = static_cast<const char*>(nl) - buffer_.data() + 1;
      std::string_view slice(buffer_.data() + start_, stop - start_);
      start_ = stop;
      end = SliceEnd::kNewline;
      return slice;
    }
    scanned = end_;
    if (end_ - start_ == buffer_.size()) {
      std::string_view slice(buffer_.data() + start_, end_ - start_);
      start_ = end_ = 0;
      end = SliceEnd::kBufferFull;
      return slice;
    }
    if (eof_) {
      std::string_view slice(buffer_.data() + start_, end_ - start_);
      start_ = end_ = 0;
      end = SliceEnd::kEndOfInput;
      return slice;
    }
    if (end_ == buffer_.size()) {  // room only at the front
      std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
      end_ -= start_;
      scanned -= start_;
      start_ = 0;
    }
    size_t n = source_.Read(buffer_.data() + end_, buffer_.size() - end_);
    if (n == 0) eof_ = true;
    end_ += n;
  }
}

std::optional<std::string_view> LineReader::ReadLine() {
  if (line_.capacity() > kKeptLineCapacity) std::string().swap(line_);
  line_.clear();
  bool tooLong = false;
  bool readAny = false;
  const size_t keepLimit = static_cast<size_t>(max_ < 0 ? 0 : max_) + 2;
  SliceEnd end;
  do {
    std::string_view chunk = readSlice(end);
    if (!chunk.empty()) readAny = true;
    if (tooLong) continue;
    if (line_.size() + chunk.size() > keepLimit) {
      line_.clear();
      tooLong = true;
    } else {
      line_.append(chunk);
    }
  } while (end == SliceEnd::kBufferFull);

  if (end == SliceEnd::kEndOfInput && !readAny && !tooLong) return std::nullopt;
  if (tooLong) throw ErrLineTooLong;
  std::string_view line = TrimEOL(line_);
  if (static_cast<int64_t>(line.size()) > max_) throw ErrLineTooLong;
  return line;
}

std::string_view TrimEOL(std::string_view s) {
  if (!s.empty() && s.back() == '\n') {
    s.remove_suffix(1);
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  }
  return s;
}

}  // namespace mcp
