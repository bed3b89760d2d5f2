// Runs the velmora-mcp binary as a child process with its own environment
// and pipes for standard input, output and error, for the black-box tests.
// Output is read by threads of its own; waits give up after a generous
// bound so that a broken test fails instead of hanging. POSIX only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/json.h"

namespace mcpserver::testing {

class ChildProcess {
 public:
  static constexpr auto kBound = std::chrono::seconds(30);

  // With closedStdout the child's standard output is a pipe that nobody
  // reads: its read end is closed at once.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, bool closedStdout = false) {
    int in[2], out[2], err[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    std::vector<std::string> argStore{program};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (std::string& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
    stdin_ = in[1];
    if (closedStdout) {
      ::close(out[0]);
      outDone_ = true;
    } else {
      outReader_ = std::thread([this, fd = out[0]] { pump(fd, outLines_, outPartial_, outDone_); });
    }
    errReader_ = std::thread([this, fd = err[0]] { pump(fd, errLines_, errPartial_, errDone_); });
  }

  ~ChildProcess() {
    CloseStdin();
    if (!status_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
  }

  // Writes bytes to the child's standard input; false when the pipe broke.
  bool Write(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(stdin_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  bool Send(const core::Json& msg) { return Write(core::EncodeCompact(msg) + "\n"); }
  void CloseStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // The next line of standard output (without "\n"); nullopt at its end.
  std::optional<std::string> ReadLine() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, kBound, [&] { return !outLines_.empty() || outDone_; });
    if (outLines_.empty()) return std::nullopt;
    std::string line = std::move(outLines_.front());
    outLines_.pop_front();
    if (std::optional<core::Json> m = core::TryParse(line); m && m->is_object() && m->contains("id")) {
      order_.push_back((*m)["id"]);
    }
    return line;
  }
  // The reply to id: one read earlier, or the next one read; other lines
  // are kept in Skipped().
  core::Json Reply(const core::Json& id) {
    for (auto it = skipped_.begin(); it != skipped_.end(); ++it) {
      core::Json m = core::Parse(*it);
      if (m.contains("id") && m["id"] == id && !m.contains("method")) {
        skipped_.erase(it);
        return m;
      }
    }
    while (std::optional<std::string> line = ReadLine()) {
      core::Json m = core::Parse(*line);
      if (m.contains("id") && m["id"] == id && !m.contains("method")) return m;
      skipped_.push_back(*line);
    }
    return core::Json();
  }
  core::Json Ask(const core::Json& request) {
    Send(request);
    return Reply(request["id"]);
  }
  const std::vector<std::string>& Skipped() const { return skipped_; }
  // The ids of the replies read so far, in the order they came.
  const std::vector<core::Json>& ReplyOrder() const { return order_; }

  // Waits for the child to exit; its exit status (128 + signal number when
  // a signal ended it).
  int Wait() {
    if (status_) return *status_;
    int st = 0;
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (::waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) ::kill(pid_, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return *status_;
  }
  // Standard error so far, line by line (waits for its end after Wait).
  std::vector<std::string> StderrLines() {
    std::unique_lock<std::mutex> lock(mu_);
    if (status_) cv_.wait_for(lock, kBound, [&] { return errDone_; });
    std::vector<std::string> lines(errLines_.begin(), errLines_.end());
    if (!errPartial_.empty()) lines.push_back(errPartial_);
    return lines;
  }
  // Standard output after the child ended, whole.
  std::string RemainingStdout() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, kBound, [&] { return outDone_; });
    std::string all;
    for (const std::string& l : outLines_) all += l + "\n";
    return all + outPartial_;
  }

 private:
  void pump(int fd, std::deque<std::string>& lines, std::string& partial, bool& done) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard<std::mutex> lock(mu_);
      partial.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = partial.find('\n')) != std::string::npos) {
        lines.push_back(partial.substr(0, nl));
        partial.erase(0, nl + 1);
      }
      cv_.notify_all();
    }
    ::close(fd);
    std::lock_guard<std::mutex> lock(mu_);
    done = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  std::optional<int> status_;
  std::mutex mu_;  // guards the output fields
  std::condition_variable cv_;
  std::deque<std::string> outLines_, errLines_;
  std::string outPartial_, errPartial_;
  bool outDone_ = false, errDone_ = false;
  std::thread outReader_, errReader_;
  std::vector<std::string> skipped_;
  std::vector<core::Json> order_;
};

}  // namespace mcpserver::testing
