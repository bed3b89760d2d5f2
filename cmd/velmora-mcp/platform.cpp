#include "platform.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace mcpserver::platform {

namespace {

// The system's text for errno, in the lower case of Go-style messages.
std::string reason(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

core::Error pathError(std::string_view op, std::string_view path, int err) {
  return core::Error(std::string(op) + " " + std::string(path) + ": " + reason(err));
}

}  // namespace

size_t StdinSource::Read(char* buf, size_t n) {
  for (;;) {
    // Retried on a signal, so that a debugger or a resize does not end the session.
    ssize_t got = ::read(STDIN_FILENO, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) throw pathError("read", "/dev/stdin", errno);
  }
}

void StdoutSink::Write(std::string_view data) {
  // A short write is not an error: pipes take large replies in pieces.
  while (!data.empty()) {
    ssize_t put = ::write(STDOUT_FILENO, data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      throw pathError("write", "/dev/stdout", errno);
    }
    data.remove_prefix(static_cast<size_t>(put));
  }
}

// getenv tells an unset variable from an empty one; callers need both.
std::optional<std::string> LookupEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// A closed stdout then shows as a write error, which ends the session cleanly.
void IgnoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }

void ReturnLargeBuffers() {
  // A fixed threshold: glibc would otherwise raise it after each large free
  // and keep the next reply's buffers in its heap.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // Each thread's arena keeps what was freed in it; with a large reply shaped
  // on whichever worker is free, many arenas would each hold the pieces of an
  // earlier reply. Up to 8 workers still shape replies at once, so a larger
  // cap buys concurrent throughput with peak memory: 4 arenas took the peak
  // of a large reply from 3.5 to 5.9 times the reply, no cap to 9.7.
  ::mallopt(M_ARENA_MAX, 2);
}

// Every buffer is flushed by hand, because _Exit skips the destructors that would.
void Exit(int status) {
  // Destructors are skipped on purpose: detached tool threads may still use the objects they would free.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

ReadOnlyFile::ReadOnlyFile(const std::string& path) : path_(path) {
  // Non-blocking, so that opening a FIFO given as the key file does not hang; no terminal is taken over.
  do {
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) throw pathError("open", path, errno);
}

ReadOnlyFile::~ReadOnlyFile() {
  if (fd_ >= 0) ::close(fd_);
}

ReadOnlyFile::Status ReadOnlyFile::Stat() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throw pathError("stat", path_, errno);
  // A negative size (never for a regular file) reads as empty rather than as a huge one.
  return Status{S_ISREG(st.st_mode), static_cast<unsigned>(st.st_mode & 0777),
                st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0};
}

std::string ReadOnlyFile::ReadAll(size_t maxBytes) const {
  std::string out;
  // One byte past the limit is read, so that the caller can tell a file that is just too large.
  char buf[4096];
  while (out.size() <= maxBytes) {
    ssize_t got = ::read(fd_, buf, std::min(sizeof buf, maxBytes + 1 - out.size()));
    if (got == 0) return out;
    if (got < 0) {
      if (errno == EINTR) continue;
      throw pathError("read", path_, errno);
    }
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

}  // namespace mcpserver::platform
