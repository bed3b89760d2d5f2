#include "mcp/lines.h"

#include <cstring>

namespace mcp {

const core::Error ErrLineTooLong = core::Error::Sentinel("line too long");

// A zero-sized buffer would count as full at once and readSlice would hand out empty slices forever.
LineReader::LineReader(ByteSource& source, int64_t max, size_t bufferSize)
    : source_(source), max_(max), buffer_(bufferSize > 0 ? bufferSize : kBufferSize) {}

std::string_view LineReader::readSlice(SliceEnd& end) {
  // How far the unread bytes have been searched, so a slice that takes several reads scans each byte once.
  size_t scanned = start_;
  for (;;) {
    const void* nl = std::memchr(buffer_.data() + scanned, '\n', end_ - scanned);
    if (nl != nullptr) {
      // The slice keeps its "\n": ReadLine trims the line end once the line is whole, since a "\r\n" pair
      // can straddle two slices.
      size_t stop = static_cast<const char*>(nl) - buffer_.data() + 1;
      std::string_view slice(buffer_.data() + start_, stop - start_);
      start_ = stop;
      end = SliceEnd::kNewline;
      return slice;
    }
    scanned = end_;
    // A full buffer without a newline goes out as it is: a long line passes through in buffer-sized pieces
    // and the buffer never grows.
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
    // The next read needs room: the unread bytes move to the front, and the scan mark with them.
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
  // One huge line must not pin its memory for the rest of the session: a line buffer grown past 1 MiB is
  // given back rather than reused.
  if (line_.capacity() > kKeptLineCapacity) std::string().swap(line_);
  line_.clear();
  bool tooLong = false;
  bool readAny = false;
  // The limit is on the line without its line end, so up to two more bytes ("\r\n") are kept before the
  // line counts as too long; the exact check follows once the line end is trimmed.
  const size_t keepLimit = static_cast<size_t>(max_ < 0 ? 0 : max_) + 2;
  SliceEnd end;
  do {
    std::string_view chunk = readSlice(end);
    if (!chunk.empty()) readAny = true;
    // Once too long, the rest of the line is still read and dropped, so the next call starts at the next line.
    if (tooLong) continue;
    if (line_.size() + chunk.size() > keepLimit) {
      line_.clear();
      tooLong = true;
    } else {
      line_.append(chunk);
    }
  } while (end == SliceEnd::kBufferFull);

  // The end is reported only once nothing is left: a last line without "\n" comes first, and an over-long
  // one still throws before the end.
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
