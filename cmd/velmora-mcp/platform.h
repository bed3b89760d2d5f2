// The program's operating-system specifics, kept in one place so that the
// rest builds anywhere: standard input and output as byte streams, the
// environment, SIGPIPE, non-blocking file opening, and leaving the process
// without running destructors. Errors read like the system's own
// ("open /path: no such file or directory") and are thrown as core::Error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/lines.h"

namespace mcpserver::platform {

// Standard input (fd 0) as a byte source and standard output (fd 1) as a
// byte sink; reads and writes are retried after interruptions.
class StdinSource : public mcp::ByteSource {
 public:
  size_t Read(char* buf, size_t n) override;
};
class StdoutSink : public mcp::ByteSink {
 public:
  void Write(std::string_view data) override;
};

// A variable's value; nullopt when it is not set.
std::optional<std::string> LookupEnv(std::string_view name);

// Writes to a closed pipe then fail with EPIPE instead of ending the
// process.
void IgnoreSigpipe();

// Large buffers (replies of megabytes) go back to the system when freed,
// instead of staying in the allocator's heap as resident memory.
void ReturnLargeBuffers();

// Flushes the C and C++ standard streams and ends the process with status,
// without running destructors or exit handlers: tool threads may still be
// running.
[[noreturn]] void Exit(int status);

// A file opened for reading without blocking (a FIFO or a device does not
// hang the open), closed by the destructor.
class ReadOnlyFile {
 public:
  // Throws "open <path>: <reason>".
  explicit ReadOnlyFile(const std::string& path);
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  struct Status {
    bool regular = false;
    unsigned permissions = 0;  // the mode's 0777 bits
    uint64_t size = 0;         // bytes, as the file system reports them
  };
  // Throws "stat <path>: <reason>".
  Status Stat() const;
  // The whole content, at most maxBytes + 1 bytes of it (so a longer file
  // shows as such); throws "read <path>: <reason>".
  std::string ReadAll(size_t maxBytes) const;

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace mcpserver::platform
