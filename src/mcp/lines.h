// The byte streams of the stdio transport and bounded line reading from one:
// LineReader hands out one line at a time from a byte source, through its
// own 64 KiB buffer, and refuses lines over a byte limit while still
// consuming them, so that reading can go on with the next line. It never
// keeps more than the limit plus two bytes of one line. Not thread-safe: one
// reader thread owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/errors.h"

namespace mcp {

// A source of bytes, such as standard input. Read stores up to n bytes and
// returns how many; it returns 0 only at the end of input and throws
// core::Error when reading fails.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual size_t Read(char* buf, size_t n) = 0;
};

// A sink of bytes, such as standard output: Write writes all of data in one
// go or throws core::Error.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void Write(std::string_view data) = 0;
};

// A byte source that can be closed from another thread; a Read in progress
// or later returns the end of input.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual void Close() = 0;
};

// "line too long": the line is over the reader's limit.
extern const core::Error ErrLineTooLong;

class LineReader {
 public:
  static constexpr size_t kBufferSize = 65536;
  // A line buffer above this capacity is released instead of reused.
  static constexpr size_t kKeptLineCapacity = 1 << 20;

  // max is the byte limit of one line without its line end.
  LineReader(ByteSource& source, int64_t max, size_t bufferSize = kBufferSize);

  // The next line without its "\n" or "\r\n"; nullopt at the end of input.
  // A last line without "\n" is returned first. The view stays valid until
  // the next call. Throws ErrLineTooLong for a line over the limit (the
  // whole line has then been consumed) and the source's error when reading
  // fails.
  std::optional<std::string_view> ReadLine();

 private:
  enum class SliceEnd { kNewline, kBufferFull, kEndOfInput };
  // The bytes up to and including the next "\n", or the whole buffer when
  // it fills first, or what is left at the end of input.
  std::string_view readSlice(SliceEnd& end);

  ByteSource& source_;
  int64_t max_;
  std::vector<char> buffer_;  // bytes [start_, end_) are unread
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  std::string line_;  // the line buffer, reused from call to call
};

// s without one trailing "\n" and a "\r" directly before it.
std::string_view TrimEOL(std::string_view s);

}  // namespace mcp
