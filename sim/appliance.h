// A simulated Velmora appliance: a TLS WebSocket JSON-RPC 2.0 server on
// 127.0.0.1 that speaks the middleware's login, calls, jobs and errors, with
// switches that make it misbehave on purpose. It answers auth.login_ex,
// system.info and core.get_jobs (jobs.h) itself and every other method from
// one of its areas (areas.h): apps (apps.cpp, app_catalog.cpp), storage,
// boot, network, reporting, replication, vms, system and sharing, each in the
// file of its name. It is the test fake of the middleware and the server of
// the demo program. Every public member is safe to call from any thread while
// the appliance runs; handlers run on the appliance's own threads and must be
// thread-safe themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "areas.h"
#include "internal/core/json.h"

namespace sim {

struct Options {
  std::string user = "admin";                 // auth.login_ex user accepted
  std::string apiKey = "sim-key-0123456789";  // auth.login_ex key accepted
  std::string version = "25.10.1";            // system.info "version"
  std::string fixtureDir;                     // optional: more fixture files (*.json), read by the constructor
  std::vector<std::string> dnsNames = {"localhost", "velmora-sim"};  // certificate SANs (plus IP 127.0.0.1)
  uint16_t port = 0;                                                 // 0 = any free port on 127.0.0.1
  int threads = 2;                 // I/O threads (handlers run on a pool of their own)
  size_t maxRequestBytes = 65536;  // a larger frame is refused with close code 1009
  // The clock behind job times and timed job steps; empty = the system clock.
  std::function<std::chrono::system_clock::time_point()> clock;
};

struct Request {        // one request as received
  uint64_t connection;  // connection number, from 1
  std::string id;       // raw id text ("" when the frame had none)
  std::string method;
  core::Json params;  // the params array ([] when absent)
  std::string raw;    // the frame text
};

// Thrown by handlers: answered as a JSON-RPC error reply {code, message, data}.
class MethodError : public std::runtime_error {
 public:
  MethodError(int code, std::string message, core::Json data = nullptr);
  int code() const { return code_; }
  const std::string& message() const { return message_; }
  const core::Json& data() const { return data_; }

 private:
  int code_;
  std::string message_;
  core::Json data_;
};

// A middleware-style error: code -32001, message "Method call error", data
// {"error": errno, "errname", "reason", "trace": {"class", "frames",
// "formatted"}, "extra"}.
MethodError MiddlewareError(std::string errname, std::string reason, int errnoValue = 2, core::Json extra = nullptr);

// One state a scripted job shows. A job shows its steps in order, one step
// per read that returns it (core.get_jobs), or on time when the script has a
// stepInterval; it stays on its last step.
struct JobStep {
  std::string state = "RUNNING";         // WAITING, RUNNING, SUCCESS, FAILED or ABORTED
  double percent = 0;                    // progress.percent
  std::string description;               // progress.description
  core::Json result = nullptr;           // with SUCCESS
  std::optional<std::string> error;      // with FAILED or ABORTED (nullopt = null)
  std::optional<std::string> exception;  // with FAILED (nullopt = null)
  core::Json excInfo = nullptr;          // exc_info; null = {"type": "CallError", ...} with FAILED
};

struct JobScript {
  std::string method;
  core::Json arguments = core::Json::array();
  std::vector<JobStep> steps;                 // at least one; empty means one RUNNING step at 0%
  std::chrono::milliseconds stepInterval{0};  // 0: advance per read; else per this much time
  int64_t timeStartedMs = 0;                  // 0: the moment the job is added (distinct from earlier jobs)
  core::Json extra = core::Json::object();    // more fields merged into the job object
};

// Shorthands for scripts (g++ 12 warns about designated initializers that
// leave members out, so tests build steps with these).
JobStep Waiting();
JobStep Running(double percent, std::string description = {});
JobStep Succeeded(core::Json result = nullptr);
JobStep Failed(std::optional<std::string> error, std::optional<std::string> exception = std::nullopt);
JobStep Aborted(std::optional<std::string> error = std::nullopt);
JobScript Script(std::string method, core::Json arguments, std::vector<JobStep> steps);

class Appliance {
 public:
  explicit Appliance(Options options = {});
  ~Appliance();  // stops and joins
  Appliance(const Appliance&) = delete;
  Appliance& operator=(const Appliance&) = delete;

  // The constructor installs every area and the built-in fixtures, then
  // those of options.fixtureDir, which may replace any method. It throws
  // std::runtime_error on a file that is not a JSON object, and on a
  // built-in fixture of a method that the code already answers (each method
  // has one source).
  // Start makes the certificate, binds and starts the threads; throws
  // std::runtime_error when any of that fails.
  void Start();
  // Closes every connection and joins the threads; idempotent.
  void Stop();
  uint16_t Port() const;
  std::string Url() const;     // "wss://127.0.0.1:<port>/api/current"
  std::string CaPem() const;   // PEM of the self-signed certificate (made at Start)
  std::string CaFile() const;  // path of a temp file holding CaPem() (removed by the destructor)

  // A method's answer: returns the result or throws MethodError (any other
  // exception becomes an EFAULT middleware error). Handlers run on a pool of
  // 8 worker threads, so a slow one does not hold up other requests of its
  // connection; Stop waits for handlers that are running.
  using Handler = std::function<core::Json(const core::Json& params, uint64_t connection)>;
  void SetHandler(const std::string& method, Handler handler);  // overrides fixtures/built-ins
  // A fixed result, as in a fixture file (a JSON object from method name to
  // result): a list under a method whose name ends in ".query" answers the
  // query language of query.h, anything else is returned as it is.
  void SetFixture(const std::string& method, core::Json result);
  void RemoveMethod(const std::string& method);  // built-in, handler or fixture: method not found

  // Fault switches; each takes effect for requests received after it. Every
  // request is recorded, whatever a switch does with it. Requests are
  // counted over all connections, logins included.
  void SetRefuseLogin(bool refuse);                          // auth.login_ex answers AUTH_ERR
  void SetVersion(std::string version);                      // system.info "version"
  void FailNotAuthenticatedOnce(const std::string& method);  // its next call: ENOTAUTHENTICATED
  // The method runs and answers that much later (0 = no delay).
  void SetMethodDelay(const std::string& method, std::chrono::milliseconds delay);
  // The Nth request from now is not answered: its connection's socket is
  // closed without a close frame (0 = off).
  void DropConnectionAfter(int requests);
  void CloseWithCode1009OnNext();       // the next request is not answered; close frame 1009
  void SetHandshakeStatus(int status);  // e.g. 404: refuse upgrades with this HTTP status (0 = normal)
  // The next request does not run; it is answered by an error whose id is null.
  void SendErrorWithoutIdOnNext();  // a middleware EFAULT error
  void SendErrorWithoutIdOnNext(MethodError error);
  void SendOversizeReplyFor(const std::string& method);  // its replies are over 10 MiB
  // Its replies are one frame header that declares over 10 MiB, with no
  // payload after it.
  void SendOversizeHeaderFor(const std::string& method);
  // While on, requests are recorded but never run or answered, and pongs are
  // not sent (also a refused handshake stays unanswered).
  void SetSilent(bool silent);
  void CloseAllConnections();  // a close frame (1000) on every open connection
  // Runs f once on the appliance's I/O threads after delay, unless the
  // appliance stops first (or is starting or stopping right now); f must not
  // call After itself. Areas compose timed behaviour (a reboot) from the
  // switches above with it.
  void After(std::chrono::milliseconds delay, std::function<void()> f);
  // A frame over options.maxRequestBytes is refused by the WebSocket layer
  // with close code 1009, as the middleware does.

  // The job table.
  int64_t AddJob(JobScript script);                       // returns the new id
  void ReplaceJob(int64_t id, JobScript script);          // same id, a different job (adds when absent)
  void RemoveJob(int64_t id);                             // the job vanishes from core.get_jobs
  void SetJobStep(int64_t id, size_t step);               // show this step now (clamped to the last)
  std::optional<core::Json> JobObject(int64_t id) const;  // current object, without advancing

  // The state of every area, as the constructor installed it; tests shape
  // the appliance through its tables (a handler set later still wins).
  const Areas& State() const;
  // The app table (State().apps).
  void SetApp(App app);  // adds or replaces by name
  void RemoveApp(const std::string& name);
  std::vector<App> Apps() const;

  // What was received.
  std::vector<Request> Requests() const;  // every request received, in order
  std::vector<Request> RequestsFor(const std::string& method) const;
  void ClearRequests();
  int ConnectionCount() const;  // connections accepted so far
  int OpenConnections() const;  // connections not yet torn down

 private:
  class Impl;
  friend class Session;
  std::shared_ptr<Impl> impl_;
};

}  // namespace sim
