#include "appliance.h"

#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "cert.h"
#include "fixtures.h"
#include "jobs.h"
#include "muffle.h"
#include "query.h"

namespace sim {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using core::Json;

namespace {

// Length of the filler string alone, 10,551,296 bytes, so the whole reply is a little longer.
constexpr size_t kOversizeReplyBytes = 10 * 1024 * 1024 + 64 * 1024;
constexpr int kErrnoNotAuthenticated = 13;

// The class is ValidationErrors only for EINVAL with an array in extra; EINVAL with null extra
// gives CallError. The chosen name appears both in class and in the last line of formatted.
Json middlewareTrace(const std::string& errname, const std::string& reason, const Json& extra) {
  std::string cls = errname == "EINVAL" && extra.is_array() ? "ValidationErrors" : "CallError";
  Json frame = {{"filename", "/usr/lib/velmora/middleware/main.py"},
                {"lineno", 211},
                {"method", "call_method"},
                {"line", "result = await self.middleware.call_with_audit(method, serviceobj, methodobj, params)\n"},
                {"argspec", Json::array({"self", "message", "serviceobj", "methodobj"})},
                {"locals", Json::object()}};
  std::string formatted =
      "Traceback (most recent call last):\n"
      "  File \"/usr/lib/velmora/middleware/main.py\", line 211, in call_method\n"
      "    result = await self.middleware.call_with_audit(method, serviceobj, methodobj, params)\n"
      "middleware.service_exception." +
      cls + ": [" + errname + "] " + reason + "\n";
  return {{"class", cls}, {"frames", Json::array({frame})}, {"formatted", formatted}};
}

MethodError notAuthenticated() {
  return MiddlewareError("ENOTAUTHENTICATED", "Not authenticated", kErrnoNotAuthenticated);
}

// Unlike the errors from MiddlewareError, this one has its own code and its data carries no trace.
MethodError methodNotFound(const std::string& method) {
  return MethodError(-32601, "Method not found",
                     {{"error", 0}, {"errname", ""}, {"reason", "Method \"" + method + "\" not found"}});
}

// Invalid UTF-8 is replaced instead of making dump throw, so a reply can be encoded even when it
// quotes bad bytes.
std::string encode(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Without data the member is left out, not sent as null. Callers pass a null id when the request's
// id is unknown.
std::string errorReply(const Json& id, const MethodError& e) {
  Json err = {{"code", e.code()}, {"message", e.message()}};
  if (!e.data().is_null()) err["data"] = e.data();
  return encode({{"jsonrpc", "2.0"}, {"id", id}, {"error", err}});
}

int64_t toMs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

// The base class is initialised before the members, so it copies the message before message_ takes
// it over.
MethodError::MethodError(int code, std::string message, core::Json data)
    : std::runtime_error(message), code_(code), message_(std::move(message)), data_(std::move(data)) {}

// The code and message are the same for each such error; what went wrong is told only in data. The
// extra value is sent along and also decides the class named in the trace.
MethodError MiddlewareError(std::string errname, std::string reason, int errnoValue, core::Json extra) {
  Json data = {{"error", errnoValue},
               {"errname", errname},
               {"reason", reason},
               {"trace", middlewareTrace(errname, reason, extra)},
               {"extra", extra}};
  return MethodError(-32001, "Method call error", std::move(data));
}

class Session;

// What happens to one received request, decided when it arrives.
struct Admission {
  enum Kind { kDispatch, kIgnore, kDrop, kClose1009, kErrorWithoutId } kind = kDispatch;
  // Postpones the start of the handler, not just the sending of its reply.
  std::chrono::milliseconds delay{0};
  // Makes Answer fail before it looks up a handler.
  bool notAuthenticated = false;
  // The handler still runs; only its result is replaced.
  bool oversize = false;
  bool headerOnly = false;
  // Set only together with kErrorWithoutId, where handleFrame dereferences it without a test.
  std::optional<MethodError> error;
};

class Appliance::Impl {
 public:
  explicit Impl(Options options);
  void Start();
  void Stop();

  Admission Admit(Request request);
  std::string Answer(const Request& request, const Json& id, const Admission& admission,
                     std::atomic<bool>& authenticated);
  bool answered(const std::string& method) {
    std::lock_guard lock(mu_);
    return methods_.count(method) > 0;
  }
  int HandshakeStatus() {
    std::lock_guard lock(mu_);
    return handshakeStatus_;
  }
  // Replaces an existing handler. A call already in progress keeps the copy that Answer took.
  void Register(const std::string& method, Handler handler) {
    std::lock_guard lock(mu_);
    methods_[method] = std::move(handler);
  }
  void SetFixture(const std::string& method, Json result);
  void LoadFixtureFiles();
  std::chrono::system_clock::time_point Now() const {
    return options_.clock ? options_.clock() : std::chrono::system_clock::now();
  }

  // Constant after construction and so read without mu_. It must stay declared ahead of jobs_,
  // which is initialised from its clock.
  const Options options_;
  JobTable jobs_;
  Areas areas_;  // set once by the Appliance constructor, before any thread reads it
  const std::atomic<bool>& Silent() const { return silent_; }

  mutable std::mutex mu_;  // guards the fields from here to the I/O members
  std::map<std::string, Handler> methods_;
  std::string version_;
  bool refuseLogin_ = false;
  // Admit removes an entry at the first request for that method.
  std::set<std::string> notAuthOnce_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  // Requests left until the drop; 0 means off.
  int dropAfter_ = 0;
  bool close1009_ = false;
  // 0 means no override, and upgrades are then judged by their path.
  int handshakeStatus_ = 0;
  std::optional<MethodError> errorWithoutId_;
  // Entries here and in headerOnly_ stay in force, unlike the one-time faults above.
  std::set<std::string> oversize_;
  std::set<std::string> headerOnly_;
  std::vector<Request> requests_;
  // Weak, because a session is kept alive by its own pending operations and goes away when the
  // last of them ends.
  std::vector<std::weak_ptr<Session>> sessions_;
  // Counts accepted connections and also supplies their ids; it never goes down.
  int connectionCount_ = 0;
  std::string certPem_;
  std::string caFile_;

  std::atomic<bool> silent_{false};
  // Shared with each session, so a session's destructor can count down without touching the Impl.
  std::shared_ptr<std::atomic<int>> open_ = std::make_shared<std::atomic<int>>(0);
  // Stays set after Stop, which is how a restart finds its earlier port.
  std::atomic<uint16_t> port_{0};

  // I/O members, changed only by Start and Stop under lifecycleMu_. The
  // handler pool is declared before the I/O context so that the context,
  // which owns the sessions, goes first.
  std::mutex lifecycleMu_;
  std::string keyPem_;
  std::unique_ptr<net::thread_pool> pool_;
  std::unique_ptr<net::io_context> ioc_;
  std::unique_ptr<ssl::context> tls_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::vector<std::thread> threads_;

 private:
  void registerBuiltins();
  void loadFixtures(std::string_view name, std::string_view text, bool builtin);
  void accept();
};

// One client connection: the TLS stream, the WebSocket upgrade, the read
// loop and the write queue, all on the connection's strand. Handlers run on
// the appliance's pool and hand their replies back to the strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Appliance::Impl& impl, tcp::socket socket, uint64_t id)
      : impl_(impl), ws_(impl.Silent(), std::move(socket), *impl.tls_), id_(id), open_(impl.open_) {
    open_->fetch_add(1);
  }
  ~Session() { open_->fetch_sub(1); }

  // Cannot be part of the constructor: shared_from_this needs a shared_ptr that already owns the
  // session. Dispatch moves the first step onto the strand.
  void Run() { net::dispatch(ws_.get_executor(), beast::bind_front_handler(&Session::onRun, shared_from_this())); }

  // May be called from another thread, so the work is posted to the strand, where closing_ is
  // used. Setting closing_ first stops send from queueing more frames and tells onRead that the
  // coming read error is expected.
  void CloseNormally() {
    net::post(ws_.get_executor(), [self = shared_from_this()] {
      if (self->closing_ || !self->open()) return;
      self->closing_ = true;
      self->ws_.async_close(websocket::close_code::normal, [self](beast::error_code) {});
    });
  }

 private:
  using Stream = websocket::stream<Muffle<ssl::stream<beast::tcp_stream>>>;

  bool open() const { return ws_.is_open(); }
  beast::tcp_stream& tcp() { return beast::get_lowest_layer(ws_); }

  // Drops the socket without a WebSocket close frame or TLS shutdown, ignoring errors. Pending
  // operations then fail, and the references they hold to the session are released.
  void hardClose() {
    closing_ = true;
    beast::error_code ec;
    tcp().socket().shutdown(tcp::socket::shutdown_both, ec);
    tcp().socket().close(ec);
  }

  void onRun() {
    // One deadline covers both the TLS handshake and the upgrade request; onUpgradeRequest lifts
    // it.
    tcp().expires_after(std::chrono::seconds(10));
    ws_.next_layer().next_layer().async_handshake(ssl::stream_base::server,
                                                  beast::bind_front_handler(&Session::onTls, shared_from_this()));
  }

  void onTls(beast::error_code ec) {
    if (ec) return hardClose();
    http::async_read(ws_.next_layer(), buffer_, request_,
                     beast::bind_front_handler(&Session::onUpgradeRequest, shared_from_this()));
  }

  void onUpgradeRequest(beast::error_code ec, size_t) {
    if (ec) return hardClose();
    // From here the WebSocket stream applies its own timeouts, and a timer left on the TCP stream
    // would interfere with them.
    tcp().expires_never();
    int status = impl_.HandshakeStatus();
    std::string_view target = request_.target();
    // Drops the query, so /api/current?x=1 counts as /api/current. Without a question mark, find
    // returns npos and the whole target is kept.
    target = target.substr(0, target.find('?'));
    // A configured status wins even over a correct request. Otherwise a plain HTTP request or
    // another path gets 404.
    if (status == 0 && (!websocket::is_upgrade(request_) || target != "/api/current")) status = 404;
    if (status != 0) return refuse(status);

    // No idle limit and no pings, so a connection without traffic stays open and a client sees
    // silence as silence.
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = std::chrono::seconds(10);
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    ws_.set_option(timeout);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "velmora-sim"); }));
    ws_.read_message_max(impl_.options_.maxRequestBytes);
    ws_.async_accept(request_, beast::bind_front_handler(&Session::onAccept, shared_from_this()));
  }

  // Answers in plain HTTP, with a body such as "404: Not Found", then closes. The completion
  // handler holds the response because async_write only refers to it.
  void refuse(int status) {
    auto res =
        std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), request_.version());
    res->set(http::field::server, "velmora-sim");
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    std::string reason(http::obsolete_reason(static_cast<http::status>(status)));
    res->body() = std::to_string(status) + ": " + reason + "\n";
    res->keep_alive(false);
    res->prepare_payload();
    http::async_write(ws_.next_layer(), *res,
                      [self = shared_from_this(), res](beast::error_code, size_t) { self->hardClose(); });
  }

  void onAccept(beast::error_code ec) {
    if (ec) return hardClose();
    read();
  }

  void read() { ws_.async_read(buffer_, beast::bind_front_handler(&Session::onRead, shared_from_this())); }

  void onRead(beast::error_code ec, size_t) {
    if (ec) {
      // When closing_ is set, this side started the close and the read ends because of it; cutting
      // the socket now would break off the closing handshake.
      if (!closing_) hardClose();
      return;
    }
    std::string text = beast::buffers_to_string(buffer_.data());
    // The next read appends to the buffer, so the old frame has to be removed first.
    buffer_.consume(buffer_.size());
    // One frame is admitted before the next is read, which keeps arrival order. Replies may still
    // overtake each other, since the handlers run in parallel.
    if (handleFrame(std::move(text))) read();
  }

  // Returns whether to go on reading.
  bool handleFrame(std::string text) {
    // Bad text gives a discarded value instead of an exception.
    Json msg = Json::parse(text, nullptr, false);
    // Missing or null params stay an empty array, and the raw text is kept even for a frame that
    // cannot be understood.
    Request request{id_, "", "", Json::array(), text};
    Json id = nullptr;
    bool hasId = false;
    bool wellFormed = msg.is_object() && msg.contains("method") && msg["method"].is_string();
    if (wellFormed) {
      request.method = msg["method"].get<std::string>();
      if (auto it = msg.find("params"); it != msg.end() && !it->is_null()) request.params = *it;
      if (auto it = msg.find("id"); it != msg.end()) {
        id = *it;
        // Tracked apart from the value, because a request with "id": null is answered and one
        // without an id is not.
        hasId = true;
        // Recorded as JSON text, so the number 7 and the string "7" remain distinct.
        request.id = it->dump();
      }
    }
    // Comes before the check for well-formed input, so malformed frames are recorded and use up
    // armed faults as well.
    Admission admission = impl_.Admit(request);
    switch (admission.kind) {
      case Admission::kIgnore:
        return true;
      case Admission::kDrop:
        hardClose();
        return false;
      case Admission::kClose1009:
        closing_ = true;
        ws_.async_close(websocket::close_code::too_big, [self = shared_from_this()](beast::error_code) {});
        return false;
      case Admission::kErrorWithoutId:
        // The request that triggered this is not dispatched and gets no reply of its own; the
        // connection stays open.
        send(errorReply(nullptr, *admission.error));
        return true;
      case Admission::kDispatch:
        break;
    }
    if (!wellFormed) {
      // Text that is not JSON gives -32700. JSON without a string method, such as [1], gives
      // -32600.
      send(msg.is_discarded() ? errorReply(nullptr, MethodError(-32700, "Parse error"))
                              : errorReply(nullptr, MethodError(-32600, "Invalid Request")));
      return true;
    }
    // Runs on the pool so that a slow handler does not hold up the strand. It holds the session
    // through self, and the handler runs for notifications too; just the reply is skipped.
    auto run = [self = shared_from_this(), request = std::move(request), id, hasId, admission] {
      std::string reply = self->impl_.Answer(request, id, admission, self->authenticated_);
      if (!hasId) return;  // a notification gets no reply
      if (admission.headerOnly) {
        net::post(self->ws_.get_executor(), [self] { self->sendOversizeHeader(); });
        return;
      }
      // The queue belongs to the strand, so the reply is posted there instead of being sent from
      // the pool thread.
      net::post(self->ws_.get_executor(), [self, reply = std::move(reply)]() mutable { self->send(std::move(reply)); });
    };
    if (admission.delay.count() > 0) {
      // The timer is captured by its own handler, which keeps it alive until it fires. A delayed
      // request occupies no pool thread while it waits.
      auto timer = std::make_shared<net::steady_timer>(ws_.get_executor(), admission.delay);
      timer->async_wait([timer, run = std::move(run), pool = impl_.pool_.get()](beast::error_code ec) mutable {
        if (!ec) net::post(*pool, std::move(run));
      });
    } else {
      net::post(*impl_.pool_, std::move(run));
    }
    return true;
  }

  void send(std::string frame, bool raw = false) {
    if (closing_ || !open()) return;
    queue_.push_back(Frame{std::move(frame), raw});
    // A size of one means the queue was empty and no write is under way. Otherwise onWrite starts
    // the next frame, so two writes never overlap.
    if (queue_.size() == 1) write();
  }

  // A text frame header (FIN, 64-bit length) that promises 11 MiB, written
  // under the WebSocket layer; the payload never follows. It queues as a
  // frame so that it is never written during another write.
  void sendOversizeHeader() {
    // 11 << 20 is 0xB00000. After the bytes 0x81 and 127, the loop sends the length with its
    // highest byte first, 00 00 00 00 00 B0 00 00, ten header bytes in total.
    constexpr uint64_t kDeclared = 11u << 20;
    std::string header = {static_cast<char>(0x81), static_cast<char>(127)};
    for (int shift = 56; shift >= 0; shift -= 8) header += static_cast<char>((kDeclared >> shift) & 0xff);
    send(std::move(header), /*raw=*/true);
  }

  void write() {
    if (queue_.front().raw) {
      // The buffer only points at the front frame, so the frame stays in the queue until onWrite.
      // Adding to the back of a deque does not move it.
      net::async_write(ws_.next_layer(), net::buffer(queue_.front().bytes),
                       beast::bind_front_handler(&Session::onWrite, shared_from_this()));
      return;
    }
    ws_.text(true);
    ws_.async_write(net::buffer(queue_.front().bytes),
                    beast::bind_front_handler(&Session::onWrite, shared_from_this()));
  }

  void onWrite(beast::error_code ec, size_t) {
    if (ec) {
      // After a failed write nothing else can be delivered, so waiting frames are discarded.
      queue_.clear();
      if (!closing_) hardClose();
      return;
    }
    queue_.pop_front();
    if (!queue_.empty()) write();
  }

  Appliance::Impl& impl_;
  Stream ws_;
  const uint64_t id_;
  std::shared_ptr<std::atomic<int>> open_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  struct Frame {
    std::string bytes;
    bool raw = false;  // written under the WebSocket layer as it is
  };
  std::deque<Frame> queue_;  // frames to write; the front one is being written
  // Once set it stays set; from then on send drops its frames without notice.
  bool closing_ = false;
  std::atomic<bool> authenticated_{false};  // set by the pool, read by the pool
};

// ---- Impl ----

Appliance::Impl::Impl(Options options)
    : options_(std::move(options)), jobs_(options_.clock), version_(options_.version) {
  registerBuiltins();
}

void Appliance::Impl::LoadFixtureFiles() {
  // Built-in files go first so that a caller's file can replace one of their methods.
  for (const auto& [name, text] : BuiltinFixtureFiles()) loadFixtures(name, text, true);
  if (options_.fixtureDir.empty()) return;
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(options_.fixtureDir, ec)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  if (ec) throw std::runtime_error("cannot read fixture directory " + options_.fixtureDir + ": " + ec.message());
  // Makes the outcome independent of directory order: if a.json and b.json define the same method,
  // b.json wins.
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) throw std::runtime_error("cannot read fixture file " + path.string());
    loadFixtures(path.string(), text.str(), false);
  }
}

void Appliance::Impl::loadFixtures(std::string_view name, std::string_view text, bool builtin) {
  Json doc = Json::parse(text, nullptr, false);
  // Also catches text that does not parse, since a discarded value is not an object.
  if (!doc.is_object()) throw std::runtime_error("fixture file " + std::string(name) + " is not a JSON object");
  for (auto& [method, result] : doc.items()) {
    // A built-in fixture next to code for the same method would be a second
    // copy of the appliance's state; only the caller's own files may replace
    // a method.
    if (builtin && answered(method)) {
      throw std::runtime_error("fixture file " + std::string(name) + " repeats " + method +
                               ", which the simulator answers in code");
    }
    SetFixture(method, result);
  }
}

void Appliance::Impl::SetFixture(const std::string& method, Json result) {
  // Lists behind query methods answer the query language; anything else is
  // returned as it is.
  bool query = result.is_array() && method.ends_with(".query");
  // Copies of the handler share this one value instead of duplicating the fixture, and being const
  // it is only read by concurrent calls.
  auto shared = std::make_shared<const Json>(std::move(result));
  Register(method,
           [shared, query](const Json& params, uint64_t) { return query ? RunQuery(*shared, params) : *shared; });
}

void Appliance::Impl::registerBuiltins() {
  Register("auth.login_ex", [this](const Json& params, uint64_t) -> Json {
    // Mixing an element with a temporary makes this a copy, whose life the reference extends to
    // the end of the handler.
    const Json& p = params.is_array() && !params.empty() ? params[0] : Json();
    // A missing or non-string field reads as empty text, so odd parameters end in a refusal and
    // not in an exception.
    auto text = [&](const char* key) {
      return p.is_object() && p.contains(key) && p[key].is_string() ? p[key].get<std::string>() : std::string();
    };
    std::lock_guard lock(mu_);
    bool ok = !refuseLogin_ && text("mechanism") == "API_KEY_PLAIN" && text("username") == options_.user &&
              text("api_key") == options_.apiKey;
    // A refusal is an ordinary result, not an error reply; Answer tells the two outcomes apart by
    // response_type.
    if (!ok) return {{"response_type", "AUTH_ERR"}};
    return {
        {"response_type", "SUCCESS"},
        {"user_info",
         {{"pw_name", options_.user}, {"pw_uid", 950}, {"pw_gid", 950}, {"privilege", {{"roles", {"FULL_ADMIN"}}}}}},
        {"authenticator", "LEVEL_1"}};
  });
  Register("core.ping", [](const Json&, uint64_t) -> Json { return "pong"; });
  Register("system.info", [this](const Json&, uint64_t) -> Json {
    // Taken once so that the dates in the reply agree: boottime is exactly 273,906,000 ms before
    // datetime.
    auto now = Now();
    // Equals 273,906 seconds, the same span as the uptime text below, which has to be changed
    // along with it. Both add a quarter of a second.
    int64_t uptimeSeconds = 3 * 86400 + 4 * 3600 + 5 * 60 + 6;
    std::string version;
    {
      std::lock_guard lock(mu_);
      version = version_;
    }
    return {
        {"version", version},
        {"buildtime", {{"$date", toMs(now) - 40LL * 86400 * 1000}}},
        {"hostname", "nas01"},
        {"physmem", 68719476736LL},
        {"model", "Intel(R) Xeon(R) E-2336 CPU @ 2.90GHz"},
        {"cores", 12},
        {"physical_cores", 6},
        {"loadavg", {0.42, 0.37, 0.31}},
        {"uptime", "3 days, 4:05:06.250000"},
        {"uptime_seconds", static_cast<double>(uptimeSeconds) + 0.25},
        {"system_serial", "VLM2301A00417"},
        {"system_product", "Velmora V-4"},
        {"system_product_version", "1.0"},
        {"license", nullptr},
        {"boottime", {{"$date", toMs(now) - uptimeSeconds * 1000}}},
        {"datetime", {{"$date", toMs(now)}}},
        {"birthday", {{"$date", toMs(now) - 400LL * 86400 * 1000}}},
        {"timezone", "America/New_York"},
        {"system_manufacturer", "Velmora"},
        {"ecc_memory", true},
    };
  });
  Register("core.get_jobs", [this](const Json& params, uint64_t) { return jobs_.Query(params); });
}

// Decides under one lock, so faults hit requests in a definite order even across connections.
// Silence comes first, then the drop, the 1009 close and the error without id; only a request that
// passes all four gets the per-method settings.
Admission Appliance::Impl::Admit(Request request) {
  std::lock_guard lock(mu_);
  Admission a;
  // Copied before the request is moved into the log on the next line, because the lookups below
  // still need it.
  const std::string method = request.method;
  requests_.push_back(std::move(request));
  // Checked before the one-time faults, so requests ignored in silence do not use them up.
  if (silent_.load()) {
    a.kind = Admission::kIgnore;
    return a;
  }
  // Counts requests over all connections. Set to 3, it goes to 2, then 1, and the third request
  // causes the drop; at 0 it is off again.
  if (dropAfter_ > 0 && --dropAfter_ == 0) {
    a.kind = Admission::kDrop;
    return a;
  }
  if (close1009_) {
    close1009_ = false;
    a.kind = Admission::kClose1009;
    return a;
  }
  if (errorWithoutId_) {
    a.kind = Admission::kErrorWithoutId;
    a.error = std::move(errorWithoutId_);
    // Moving out of an optional leaves it engaged, so without the reset the next request would get
    // this error too.
    errorWithoutId_.reset();
    return a;
  }
  if (auto it = delays_.find(method); it != delays_.end()) a.delay = it->second;
  // erase both tests for the entry and disarms it.
  if (notAuthOnce_.erase(method) > 0) a.notAuthenticated = true;
  a.oversize = oversize_.count(method) > 0;
  a.headerOnly = headerOnly_.count(method) > 0;
  return a;
}

std::string Appliance::Impl::Answer(const Request& request, const Json& id, const Admission& admission,
                                    std::atomic<bool>& authenticated) {
  try {
    if (admission.notAuthenticated) throw notAuthenticated();
    // Precedes the lookup, so before login even an unknown method is reported as not
    // authenticated.
    if (!request.method.starts_with("auth.") && !authenticated.load()) throw notAuthenticated();
    // The handler is copied under the lock and called without it. Handlers such as the login take
    // mu_ themselves and would otherwise deadlock.
    Handler handler;
    {
      std::lock_guard lock(mu_);
      if (auto it = methods_.find(request.method); it != methods_.end()) handler = it->second;
    }
    if (!handler) throw methodNotFound(request.method);
    Json result = handler(request.params, request.connection);
    // The result decides, so a replacement handler that returns SUCCESS logs the connection in
    // too. A refused login clears an earlier one; a handler that throws leaves the flag as it was.
    if (request.method == "auth.login_ex") {
      authenticated = result.is_object() && result.value("response_type", "") == "SUCCESS";
    }
    if (admission.oversize) {
      // Written by hand: encoding ten mebibytes through the JSON writer is slow
      // in debug and sanitizer builds.
      return R"({"jsonrpc":"2.0","id":)" + encode(id) + R"(,"result":")" + std::string(kOversizeReplyBytes, 'x') +
             "\"}";
    }
    // Reached only when the handler returned normally. A MethodError keeps its own code and data,
    // and its catch clause must come first because it is also a std::exception.
    return encode({{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
  } catch (const MethodError& e) {
    return errorReply(id, e);
  } catch (const std::exception& e) {
    return errorReply(id, MiddlewareError("EFAULT", e.what(), 14));
  }
}

void Appliance::Impl::Start() {
  std::lock_guard life(lifecycleMu_);
  // An existing context means the appliance is running, so a second Start does nothing.
  if (ioc_) return;
  {
    std::lock_guard lock(mu_);
    // Made on the first Start and kept, so clients that loaded the CA file can still connect after
    // a restart.
    if (certPem_.empty()) {
      SelfSigned cert = MakeSelfSigned("velmora-sim", options_.dnsNames, {"127.0.0.1"});
      certPem_ = cert.certPem;
      keyPem_ = cert.keyPem;
      // mkstemps fills in the six X characters in place; the 4 passed to it is the length of
      // ".pem".
      std::string path = (std::filesystem::temp_directory_path() / "velmora-sim-ca-XXXXXX.pem").string();
      int fd = mkstemps(path.data(), 4);
      if (fd < 0) throw std::runtime_error("cannot create the CA file " + path);
      bool ok = ::write(fd, certPem_.data(), certPem_.size()) == static_cast<ssize_t>(certPem_.size());
      ::close(fd);
      if (!ok) throw std::runtime_error("cannot write the CA file " + path);
      caFile_ = path;
    }
  }
  tls_ = std::make_unique<ssl::context>(ssl::context::tls_server);
  tls_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                    ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  tls_->use_certificate_chain(net::buffer(certPem_));
  tls_->use_private_key(net::buffer(keyPem_), ssl::context::pem);

  ioc_ = std::make_unique<net::io_context>();
  pool_ = std::make_unique<net::thread_pool>(8);
  acceptor_ = std::make_unique<tcp::acceptor>(net::make_strand(*ioc_));
  uint16_t port = port_.load() != 0 ? port_.load() : options_.port;  // a restart keeps its port
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), port);
  beast::error_code ec;
  acceptor_->open(endpoint.protocol(), ec);
  // Each step runs only if the earlier ones succeeded, so ec ends up holding the first failure.
  if (!ec) acceptor_->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_->bind(endpoint, ec);
  if (!ec) acceptor_->listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    // The acceptor uses the context and goes before it. Clearing ioc_ leaves the appliance
    // stopped, so Start can be tried again.
    acceptor_.reset();
    pool_.reset();
    ioc_.reset();
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
  }
  // With port 0 the system picks one, so the real number is read back.
  port_ = acceptor_->local_endpoint().port();
  // The pending accept gives the context work before its threads start; without work, run would
  // return at once.
  accept();
  for (int i = 0; i < std::max(1, options_.threads); ++i) {
    threads_.emplace_back([ioc = ioc_.get()] { ioc->run(); });
  }
}

void Appliance::Impl::accept() {
  // A strand of its own lets a connection's callbacks run one at a time while different
  // connections run in parallel.
  acceptor_->async_accept(net::make_strand(*ioc_), [this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      // An aborted operation or a closed acceptor ends the loop; after other errors it keeps
      // accepting.
      if (ec == net::error::operation_aborted || !acceptor_->is_open()) return;
      return accept();
    }
    // Replies go out in more than one segment; without this the last one
    // waits for the peer's delayed acknowledgement.
    beast::error_code nodelayError;
    socket.set_option(tcp::no_delay(true), nodelayError);
    std::shared_ptr<Session> session;
    {
      std::lock_guard lock(mu_);
      uint64_t id = static_cast<uint64_t>(++connectionCount_);
      session = std::make_shared<Session>(*this, std::move(socket), id);
      // Pruned at each accept, so the list does not grow with connections that have ended.
      std::erase_if(sessions_, [](const std::weak_ptr<Session>& s) { return s.expired(); });
      sessions_.push_back(session);
    }
    session->Run();
    accept();
  });
}

void Appliance::Impl::Stop() {
  std::lock_guard life(lifecycleMu_);
  if (!ioc_) return;
  // Ends run without waiting for pending operations, so the threads can be joined while clients
  // are still connected.
  ioc_->stop();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  // Handlers still running finish; their replies go nowhere.
  pool_->join();
  acceptor_.reset();
  ioc_.reset();  // destroys the sessions, closing their sockets
  pool_.reset();
  tls_.reset();
  std::lock_guard lock(mu_);
  sessions_.clear();
}

// ---- Appliance ----

Appliance::Appliance(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {
  // The areas install their handlers through this object, so they come once
  // it exists; the fixture files come after them, which lets the caller's
  // own files replace an area's method.
  impl_->areas_ = InstallAreas(*this);
  impl_->LoadFixtureFiles();
}

Appliance::~Appliance() {
  Stop();
  // The CA file is removed here and not in Stop, so its path stays valid across restarts.
  std::lock_guard lock(impl_->mu_);
  if (!impl_->caFile_.empty()) std::remove(impl_->caFile_.c_str());
}

void Appliance::Start() { impl_->Start(); }
void Appliance::Stop() { impl_->Stop(); }
uint16_t Appliance::Port() const { return impl_->port_.load(); }
// Shows port 0 until the first Start.
std::string Appliance::Url() const { return "wss://127.0.0.1:" + std::to_string(Port()) + "/api/current"; }

// Empty until the first Start, as is CaFile.
std::string Appliance::CaPem() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->certPem_;
}

std::string Appliance::CaFile() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->caFile_;
}

void Appliance::SetHandler(const std::string& method, Handler handler) { impl_->Register(method, std::move(handler)); }
void Appliance::SetFixture(const std::string& method, core::Json result) {
  impl_->SetFixture(method, std::move(result));
}

// Later requests for the method get the "not found" error; calls already running finish.
void Appliance::RemoveMethod(const std::string& method) {
  std::lock_guard lock(impl_->mu_);
  impl_->methods_.erase(method);
}

// Affects later logins only; connections already logged in stay so.
void Appliance::SetRefuseLogin(bool refuse) {
  std::lock_guard lock(impl_->mu_);
  impl_->refuseLogin_ = refuse;
}

void Appliance::SetVersion(std::string version) {
  std::lock_guard lock(impl_->mu_);
  impl_->version_ = std::move(version);
}

// A set, so arming the same method twice still fails just one request.
void Appliance::FailNotAuthenticatedOnce(const std::string& method) {
  std::lock_guard lock(impl_->mu_);
  impl_->notAuthOnce_.insert(method);
}

void Appliance::SetMethodDelay(const std::string& method, std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu_);
  // Zero or a negative delay removes the setting.
  if (delay.count() > 0) {
    impl_->delays_[method] = delay;
  } else {
    impl_->delays_.erase(method);
  }
}

// Starts a new count each time; zero or a negative number turns it off.
void Appliance::DropConnectionAfter(int requests) {
  std::lock_guard lock(impl_->mu_);
  impl_->dropAfter_ = std::max(0, requests);
}

void Appliance::CloseWithCode1009OnNext() {
  std::lock_guard lock(impl_->mu_);
  impl_->close1009_ = true;
}

// Read at each upgrade, so open connections are unaffected; 0 restores normal handling.
void Appliance::SetHandshakeStatus(int status) {
  std::lock_guard lock(impl_->mu_);
  impl_->handshakeStatus_ = status;
}

void Appliance::SendErrorWithoutIdOnNext() {
  SendErrorWithoutIdOnNext(MiddlewareError("EFAULT", "Request could not be processed", 14));
}

void Appliance::SendErrorWithoutIdOnNext(MethodError error) {
  std::lock_guard lock(impl_->mu_);
  impl_->errorWithoutId_ = std::move(error);
}

void Appliance::SendOversizeReplyFor(const std::string& method) {
  std::lock_guard lock(impl_->mu_);
  impl_->oversize_.insert(method);
}

// Takes precedence over SendOversizeReplyFor for the same method, since the prepared reply is then
// discarded.
void Appliance::SendOversizeHeaderFor(const std::string& method) {
  std::lock_guard lock(impl_->mu_);
  impl_->headerOnly_.insert(method);
}

void Appliance::SetSilent(bool silent) { impl_->silent_ = silent; }

// Strong references are collected under the lock and used after it is released. The closing is
// only posted to each strand, so connections may still be open when this returns.
void Appliance::CloseAllConnections() {
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(impl_->mu_);
    for (auto& weak : impl_->sessions_) {
      if (auto s = weak.lock()) sessions.push_back(std::move(s));
    }
  }
  for (auto& s : sessions) s->CloseNormally();
}

void Appliance::After(std::chrono::milliseconds delay, std::function<void()> f) {
  // A handler may call this while Stop holds the lifecycle lock and waits for
  // the handler pool; it then gives up instead of waiting.
  std::unique_lock life(impl_->lifecycleMu_, std::try_to_lock);
  if (!life.owns_lock() || !impl_->ioc_) return;
  // The handler keeps its timer alive. f runs on an I/O thread, not on the handler pool, and is
  // dropped unrun if the appliance stops first.
  auto timer = std::make_shared<net::steady_timer>(*impl_->ioc_, delay);
  timer->async_wait([timer, f = std::move(f)](beast::error_code ec) {
    if (!ec) f();
  });
}

int64_t Appliance::AddJob(JobScript script) { return impl_->jobs_.Add(std::move(script)); }
void Appliance::ReplaceJob(int64_t id, JobScript script) { impl_->jobs_.Replace(id, std::move(script)); }
void Appliance::RemoveJob(int64_t id) { impl_->jobs_.Remove(id); }
void Appliance::SetJobStep(int64_t id, size_t step) { impl_->jobs_.SetStep(id, step); }
std::optional<core::Json> Appliance::JobObject(int64_t id) const { return impl_->jobs_.Object(id); }

const Areas& Appliance::State() const { return impl_->areas_; }

void Appliance::SetApp(App app) { impl_->areas_.apps->apps.Set(std::move(app)); }
void Appliance::RemoveApp(const std::string& name) { impl_->areas_.apps->apps.Erase(name); }
std::vector<App> Appliance::Apps() const { return impl_->areas_.apps->apps.Snapshot(); }

// Returns a copy, so the caller can examine it while more requests arrive.
std::vector<Request> Appliance::Requests() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->requests_;
}

std::vector<Request> Appliance::RequestsFor(const std::string& method) const {
  std::lock_guard lock(impl_->mu_);
  std::vector<Request> out;
  for (const Request& r : impl_->requests_) {
    if (r.method == method) out.push_back(r);
  }
  return out;
}

void Appliance::ClearRequests() {
  std::lock_guard lock(impl_->mu_);
  impl_->requests_.clear();
}

// Includes connections that have since closed, and carries on across a restart.
int Appliance::ConnectionCount() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->connectionCount_;
}

// Counts live sessions, including those still in the TLS or upgrade phase.
int Appliance::OpenConnections() const { return impl_->open_->load(); }

}  // namespace sim
