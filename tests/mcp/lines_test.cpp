/*
 * Feeds LineReader from an in-memory source that limits the size of each read, so that lines, line
 * ends and buffer borders meet at many different places. readAll turns the lines, the too-long
 * errors and the end of input into one list, which a table compares with the expected one.
 * Separate tests cover a failing source and a line above the kept capacity.
 */
#include "mcp/lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace mcp {
namespace {

// Hands out its text in reads of at most chunk bytes; throws once the text
// is used up when failAtEnd is set.
class ChunkSource : public ByteSource {
 public:
  ChunkSource(std::string text, size_t chunk, bool failAtEnd = false)
      : text_(std::move(text)), chunk_(chunk), failAtEnd_(failAtEnd) {}
  // Returns 0 at the end of the text, which means end of input, unless failAtEnd_ asks for an
  // error. The 13 bytes of "first\npartial" in chunks of 4 come as 4, 4, 4 and 1, and the next
  // read throws.
  size_t Read(char* buf, size_t n) override {
    if (pos_ == text_.size() && failAtEnd_) throw core::Error("read /dev/stdin: input/output error");
    size_t take = std::min({n, chunk_, text_.size() - pos_});
    std::copy_n(text_.data() + pos_, take, buf);
    pos_ += take;
    return take;
  }

 private:
  std::string text_;
  size_t chunk_;
  bool failAtEnd_;
  size_t pos_ = 0;
};

constexpr const char* kTooLong = "<too long>";
constexpr const char* kEnd = "<end>";

// Every result of ReadLine until the end of input.
std::vector<std::string> readAll(LineReader& r) {
  std::vector<std::string> out;
  // The bound keeps a reader that never reports the end from hanging the test; the list then lacks
  // kEnd and the comparison fails.
  for (int i = 0; i < 100; i++) {
    try {
      std::optional<std::string_view> line = r.ReadLine();
      if (!line) {
        out.push_back(kEnd);
        return out;
      }
      // Copied at once, so the list does not depend on what the next ReadLine does to the viewed
      // bytes.
      out.emplace_back(*line);
    } catch (const core::Error& e) {
      // Only a too-long line lets reading go on; other errors go to the caller.
      if (!core::Is(e, ErrLineTooLong)) throw;
      out.push_back(kTooLong);
    }
  }
  return out;
}

// The limit counts the line without its line end: ten bytes plus CRLF pass a limit of 10, and an
// eleventh byte fails. The "ok" that follows shows that the rest of a rejected line was skipped
// and not returned as a line of its own.
TEST(LineReader, SplitsLimitsAndRecovers) {
  const std::string ten(10, 'x');
  struct Case {
    std::string name;
    std::string input;
    int64_t max;
    size_t bufferSize;
    std::vector<std::string> want;
  } cases[] = {
      {"line ends", "a\nb\r\nc", 100, 64, {"a", "b", "c", kEnd}},
      {"empty input", "", 100, 64, {kEnd}},
      {"empty and blank lines", "\n\r\n \n", 100, 64, {"", "", " ", kEnd}},
      {"lone carriage return stays", "a\rb\nc\r", 100, 64, {"a\rb", "c\r", kEnd}},
      {"exactly the limit with CRLF", ten + "\r\nok\n", 10, 64, {ten, "ok", kEnd}},
      {"exactly the limit in a tiny buffer", ten + "\r\nok\n", 10, 4, {ten, "ok", kEnd}},
      {"one byte over the limit", ten + "y\nok\n", 10, 64, {kTooLong, "ok", kEnd}},
      {"over the limit with CRLF", ten + "y\r\nok\n", 10, 64, {kTooLong, "ok", kEnd}},
      {"long line across many buffers", std::string(1000, 'z') + "\nok", 10, 8, {kTooLong, "ok", kEnd}},
      {"line longer than the buffer", std::string(50, 'q') + "\nok\n", 100, 8, {std::string(50, 'q'), "ok", kEnd}},
      {"too long last line without line end", std::string(30, 'z'), 10, 8, {kTooLong, kEnd}},
  };
  for (const Case& c : cases) {
    // Reads of one byte put CR and LF into different reads; 4096 delivers each input as fast as
    // the reader's buffer allows.
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{4096}}) {
      SCOPED_TRACE(c.name + ", reads of " + std::to_string(chunk));
      ChunkSource source(c.input, chunk);
      LineReader reader(source, c.max, c.bufferSize);
      EXPECT_EQ(readAll(reader), c.want);
    }
  }
}

// The unfinished "partial" is not handed out as a last line when the source fails; the caller gets
// the source's error with its message unchanged.
TEST(LineReader, ReadErrorIsReturnedAsItIs) {
  ChunkSource source("first\npartial", 4, /*failAtEnd=*/true);
  LineReader reader(source, 100);
  EXPECT_EQ(reader.ReadLine(), std::optional<std::string_view>("first"));
  try {
    reader.ReadLine();
    FAIL() << "no error";
  } catch (const core::Error& e) {
    EXPECT_EQ(e.message(), "read /dev/stdin: input/output error");
  }
}

TEST(LineReader, HugeLineBufferIsNotKeptButLinesStayCorrect) {
  // Ten bytes more than the reader keeps room for, yet allowed by the 4 MiB limit below.
  std::string big(LineReader::kKeptLineCapacity + 10, 'b');
  ChunkSource source(big + "\nsmall\n", 1 << 16);
  LineReader reader(source, int64_t{4} << 20);
  EXPECT_EQ(reader.ReadLine()->size(), big.size());
  EXPECT_EQ(reader.ReadLine(), std::optional<std::string_view>("small"));
  EXPECT_EQ(reader.ReadLine(), std::nullopt);
}

}  // namespace
}  // namespace mcp
