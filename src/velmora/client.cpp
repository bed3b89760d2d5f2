#include "velmora/client.h"

#include <fmt/format.h>

#include <condition_variable>

#include "internal/core/log.h"
#include "internal/core/text.h"
#include "internal/safego/safego.h"
#include "redact/redact.h"
#include "velmora/rpc.h"

namespace velmora {

namespace {

constexpr auto kDefaultTimeout = std::chrono::seconds(120);
constexpr auto kLoginTimeout = std::chrono::seconds(30);
constexpr std::string_view kAPIPath = "/api/current";

// The cause of a ConnectError for a failed dial.
core::Error dialFailureCause(const core::Error& err, const URL& url, const std::optional<ProxyChoice>& choice) {
  if (const auto* h = core::As<HandshakeError>(err); h != nullptr && h->Status() == 404) {
    if (url.path == kAPIPath) {
      return core::Error(
          fmt::format("{} (HTTP 404 for {}: Velmora 25.10 or later required)", err.message(), logURL(url)), err);
    }
    return core::Error(fmt::format("{} (HTTP 404 for {}: check the path; the JSON-RPC endpoint is {}, and Velmora "
                                   "25.10 or later is required)",
                                   err.message(), logURL(url), kAPIPath),
                       err);
  }
  if (std::string hint = tlsHint(err, url.Hostname()); !hint.empty()) {
    return core::Error(fmt::format("{} ({})", err.message(), hint), err);
  }
  if (choice && core::As<NetDialError>(err) != nullptr) {
    return core::Error(fmt::format("connecting via proxy {} from {}: proxy unreachable: {}", choice->String(),
                                   choice->source, err.message()),
                       err);
  }
  if (choice) {
    if (auto reply = socksReplyFailure(err)) return socksReplyError(*choice, url, *reply);
  }
  return err;
}

[[noreturn]] void throwStored(const core::ErrorPtr& err) {
  if (const auto* u = dynamic_cast<const UnsupportedVersionError*>(err.get())) throw *u;
  throw core::Error(err->message(), err);
}

}  // namespace

// One connection and what the client knows of it. A connection whose I/O
// has ended (dead) counts as no connection; it is replaced at the next
// connect, under connMu_.
struct Client::Conn {
  ~Conn() { ws.reset(); }  // joins the I/O thread while the flags below still exist
  std::shared_ptr<WsConnection> ws;
  std::atomic<bool> dead{false};   // its socket failed or was closed
  std::atomic<bool> ended{false};  // its I/O thread has delivered its last event
};

// The one-shot result of a call: the first delivery wins.
struct Client::Reply {
  std::mutex mu;  // guards the fields below; a per-call lock, taken alone
  std::condition_variable cv;
  bool ready = false;
  bool cancelled = false;
  std::optional<RPCResponse> frame;
  std::optional<core::Error> err;

  void deliver(RPCResponse f) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (ready) return;
      frame = std::move(f);
      ready = true;
    }
    cv.notify_all();
  }
  void deliver(const core::Error& e) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (ready) return;
      err = e;
      ready = true;
    }
    cv.notify_all();
  }
  void cancel() {
    {
      std::lock_guard<std::mutex> lock(mu);
      cancelled = true;
    }
    cv.notify_all();
  }
};

std::unique_ptr<Client> Client::NewClientWithOptions(std::string endpoint, std::string apiKey, TLSConfig tlsConfig,
                                                     std::string apiUser, std::string proxy, ClientOptions options) {
  if (endpoint.empty()) throw core::Error("endpoint cannot be empty");
  if (apiKey.empty()) throw core::Error("apiKey cannot be empty");
  if (apiUser.empty()) throw core::Error("API user cannot be empty: it must name the user that owns the API key");
  return std::unique_ptr<Client>(new Client(std::move(endpoint), std::move(apiKey), std::move(tlsConfig),
                                            std::move(apiUser), std::string(core::TrimSpace(proxy)),
                                            std::move(options)));
}

Client::Client(std::string endpoint, std::string apiKey, TLSConfig tlsConfig, std::string apiUser, std::string proxy,
               ClientOptions options)
    : endpoint_(std::move(endpoint)),
      apiKey_(std::move(apiKey)),
      apiUser_(std::move(apiUser)),
      proxy_(std::move(proxy)),
      tlsConfig_(std::move(tlsConfig)),
      dial_(options.dial ? std::move(options.dial) : DialFunc(DialWebSocket)),
      env_(options.env ? std::move(options.env) : EnvLookup(processEnv)),
      pingInterval_(options.pingInterval),
      pongWait_(options.pongWait) {}

Client::~Client() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> lock(connMu_);
    conns.swap(conns_);
    conn_.reset();
    authedConn_.reset();
  }
  for (auto& c : conns) c->ws->Close();
  conns.clear();  // each connection's I/O thread ends and is joined here
}

bool Client::DebugLogging() { return debugLoggingEnabled(); }
void Client::SetDebugLogging(bool on) { setDebugLoggingEnabled(on); }
std::string Client::RedactJSONForLog(std::string_view json) { return redact::JSON(json); }

std::string Client::scrub(std::string_view text) const { return scrubSecrets(apiKey_, text); }

URL Client::endpointURL() {
  ParsedEndpoint parsed;
  try {
    parsed = parseEndpoint(endpoint_);
  } catch (const core::Error& e) {
    throw EndpointError(e);
  }
  if (parsed.legacyPath) {
    std::call_once(legacyWarning_, [] {
      core::Logf("Warning: {} is the legacy protocol (deprecated, planned for removal in Velmora 28); using {} instead",
                 "/websocket", kAPIPath);
    });
  }
  return parsed.url;
}

void Client::ValidateEndpoint() { endpointURL(); }

void Client::ValidateProxy() {
  URL url = endpointURL();
  proxyFor(url, proxy_, env_);
}

// ---- sessions and login ----

std::optional<Client::Session> Client::authedSession() {
  std::lock_guard<std::mutex> lock(connMu_);
  if (conn_ && !conn_->dead && authedConn_ == conn_) return Session{conn_, authGen_};
  return std::nullopt;
}

void Client::forgetSession(const std::shared_ptr<Conn>& conn, uint64_t generation) {
  std::lock_guard<std::mutex> lock(connMu_);
  if (authedConn_ == conn && authGen_ == generation) authedConn_.reset();
}

Client::Session Client::session(const core::Context& ctx, bool fresh, bool quiet) {
  ctx.ThrowIfDone();
  if (!fresh) {
    if (auto s = authedSession()) return *s;
  }
  std::lock_guard<std::mutex> auth(authMu_);
  ctx.ThrowIfDone();
  if (!fresh) {
    if (auto s = authedSession()) return *s;
  }
  for (int round = 0;; ++round) {
    ctx.ThrowIfDone();
    std::shared_ptr<Conn> noted;
    try {
      std::lock_guard<std::mutex> lock(connMu_);
      connect(ctx);
      noted = conn_;
    } catch (const ConnectError& e) {
      if (!quiet) core::Logf("Connection failed: {}", e.Err().message());
      if (round == 1) throw ConnectError(e.Err(), true);
      throw;
    }
    std::exception_ptr failure;
    try {
      login(ctx, noted);
    } catch (...) {
      failure = std::current_exception();
    }
    bool current = false;
    uint64_t generation = 0;
    {
      std::lock_guard<std::mutex> lock(connMu_);
      current = conn_ == noted && !noted->dead;
      if (!failure && current) {
        generation = ++authGen_;
        authedConn_ = noted;
      }
    }
    if (!failure && current) {
      core::Log("Velmora middleware authentication successful");
      return {noted, generation};
    }
    if (!failure) failure = std::make_exception_ptr(core::Error("authentication failed: connection lost during login"));
    if (current || round == 1) std::rethrow_exception(failure);
    core::Logf("Connection lost during login, reconnecting: {}", safego::Describe(failure));
  }
}

void Client::login(const core::Context& ctx, const std::shared_ptr<Conn>& conn) {
  core::Log("Authenticating with Velmora middleware...");
  core::Json credentials = core::Json::object();
  credentials["mechanism"] = "API_KEY_PLAIN";
  credentials["username"] = apiUser_;
  credentials["api_key"] = apiKey_;
  const core::Json params = core::Json::array({credentials});
  const std::string method = "auth.login_ex";
  core::Context loginCtx = ctx.WithTimeout(kLoginTimeout);
  struct CancelOnExit {
    core::Context c;
    ~CancelOnExit() { c.Cancel(); }
  } release{loginCtx};
  RPCResponse reply;
  try {
    reply = roundTrip(loginCtx, conn, method, params, kLoginTimeout);
  } catch (const core::Error& e) {
    throw core::Wrap("authentication failed", e);
  }
  if (reply.Error) {
    throw core::Wrap("authentication failed",
                     formatAPIErrorWithContext(toAPIError(*reply.Error), method, params, apiKey_));
  }
  auto doc = core::TryParse(reply.Result);
  std::string responseType;
  if (!doc || !(doc->is_object() || doc->is_null())) {
    throw core::Error("failed to parse authentication response: the result is not a JSON object");
  }
  if (doc->is_object()) {
    auto it = doc->find("response_type");
    if (it != doc->end() && !it->is_null()) {
      if (!it->is_string()) throw core::Error("failed to parse authentication response: response_type is not a text");
      responseType = it->get<std::string>();
    }
  }
  if (responseType == "SUCCESS") return;
  if (responseType == "AUTH_ERR") {
    throw core::Error(
        "authentication failed: response_type=AUTH_ERR (check that --api-user / VELMORA_API_USER names "
        "the user that owns the API key)");
  }
  throw core::Error("authentication failed: response_type=" + scrub(responseType));
}

void Client::Authenticate(const core::Context& ctx) { session(ctx, true, true); }

uint64_t Client::SessionGeneration(const core::Context& ctx) { return session(ctx, false, false).second; }

// ---- calls ----

std::string Client::Call(const core::Context& ctx, const std::string& method, const core::Json& params) {
  return CallWithTimeout(ctx, kDefaultTimeout, method, params);
}

std::string Client::CallWithTimeout(const core::Context& ctx, core::Duration timeout, const std::string& method,
                                    const core::Json& params) {
  ctx.ThrowIfDone();
  for (int attempt = 0;; ++attempt) {
    auto [conn, generation] = session(ctx, false, false);
    ctx.ThrowIfDone();
    RPCResponse reply;
    try {
      reply = roundTrip(ctx, conn, method, params, timeout);
    } catch (const core::Error& e) {
      if (attempt == 0 && core::Is(e, ErrRequestNotSent) && !ctx.Done()) {
        core::Logf("Retrying {} on a new connection: {}", method, e.message());
        continue;
      }
      throw;
    }
    if (!reply.Error) return reply.Result;
    if (attempt == 0 && reply.Error->Data && reply.Error->Data->Errname == "ENOTAUTHENTICATED") {
      core::Logf("Session not authenticated; logging in again and retrying {}", method);
      forgetSession(conn, generation);
      continue;
    }
    throw formatAPIErrorWithContext(toAPIError(*reply.Error), method, params, apiKey_);
  }
}

void Client::Close() {
  std::lock_guard<std::mutex> lock(connMu_);
  authedConn_.reset();
  if (conn_) {
    conn_->dead = true;  // the socket is going: the next call connects anew
    conn_->ws->Close();
  }
}

// ---- the connection ----

// Called with connMu_ held. Never takes another Client lock.
void Client::connect(const core::Context& ctx) {
  if (conn_ && !conn_->dead) return;
  if (conn_) {
    conn_.reset();
    authedConn_.reset();
  }
  std::erase_if(conns_, [](const std::shared_ptr<Conn>& c) { return c->ended.load(); });
  URL url = endpointURL();
  std::optional<ProxyChoice> choice = proxyFor(url, proxy_, env_);
  Dialer dialer;
  dialer.tls = tlsConfig_;
  std::string via;
  if (choice) {
    DialProxy p;
    p.scheme = choice->url.scheme == "http" ? "http" : "socks5";  // socks5h too: names always go to the proxy
    p.host = choice->url.Hostname();
    p.port = parsePort(choice->url.Port());
    if (choice->url.hasUser) p.credentials = ProxyCredentials{choice->url.username, choice->url.password};
    dialer.proxy = p;
    via = " via proxy " + choice->String();
  }
  core::Logf("Connecting to {}{}...", logURL(url), via);
  std::shared_ptr<WsConnection> ws;
  try {
    ws = safeDial(ctx, dialer, url.String());
  } catch (const core::Error& e) {
    throw ConnectError(dialFailureCause(e, url, choice));
  }
  auto c = std::make_shared<Conn>();
  c->ws = ws;
  conn_ = c;
  authedConn_.reset();
  conns_.push_back(c);
  ConnSettings settings;
  settings.pingInterval = pingInterval_;
  settings.pongWait = pongWait_;
  Conn* raw = c.get();
  ConnEvents events;
  events.message = [this, raw](std::string message) { return onMessage(raw, std::move(message)); };
  events.end = [this, raw](const core::Error& err, bool byHandler) {
    dropConn(raw, byHandler ? err : readError(err));
    raw->ended = true;
  };
  ws->Start(settings, std::move(events));
  core::Logf("Successfully connected to {}{}", logURL(url), via);
}

std::shared_ptr<WsConnection> Client::safeDial(const core::Context& ctx, const Dialer& dialer, const std::string& url) {
  try {
    auto ws = dial_(ctx, dialer, url);
    if (!ws) throw std::runtime_error("the dial returned no connection");
    return ws;
  } catch (const core::Error&) {
    throw;
  } catch (...) {
    throw core::Error("websocket dial failed unexpectedly: " + safego::Describe(std::current_exception()));
  }
}

RPCResponse Client::roundTrip(const core::Context& ctx, const std::shared_ptr<Conn>& conn, const std::string& method,
                              const core::Json& params, core::Duration timeout) {
  const uint64_t id = requestID_.fetch_add(1) + 1;
  const std::string key = std::to_string(id);
  std::string frame;
  try {
    frame = encodeRequest(id, method, params);
  } catch (const core::Error& e) {
    throw core::Wrap("failed to encode request for " + method, e);
  } catch (const std::exception& e) {
    throw core::Wrap("failed to encode request for " + method, core::Error(e.what()));
  }
  if (frame.size() > kMaxRequestBytes) throw errRequestTooLarge(method, frame.size());
  auto reply = std::make_shared<Reply>();
  {
    std::lock_guard<std::mutex> lock(pendingMu_);
    pending_[key] = PendingCall{conn.get(), reply};
  }
  if (DebugLogging()) {
    std::string shown;
    try {
      shown = encodeRequest(id, method, redactParams(method, params));
    } catch (const std::exception&) {
      shown = fmt::format("id={} method={}", key, method);
    }
    core::Logf("Sending request: {}", scrub(shown));
  } else {
    core::Logf("Sending request: id={} method={}", key, method);
  }
  try {
    std::lock_guard<std::mutex> lock(writeMu_);
    conn->ws->WriteText(std::move(frame));
  } catch (const core::Error& e) {
    removePending(key);
    conn->dead = true;
    conn->ws->Close();  // its read loop then fails the calls still pending on it
    throw core::Error(fmt::format("failed to send request: {}: {}", ErrRequestNotSent.message(), e.message()),
                      ErrRequestNotSent);
  }

  auto registration = ctx.OnDone([reply] { reply->cancel(); });
  std::unique_lock<std::mutex> lock(reply->mu);
  reply->cv.wait_until(lock, core::Clock::now() + timeout, [&] { return reply->ready || reply->cancelled; });
  if (!reply->ready) {
    bool cancelled = reply->cancelled;
    lock.unlock();
    if (removePending(key)) {
      if (cancelled) {
        core::Error cause = ctx.Err().value_or(core::ErrCanceled);
        throw core::Error(fmt::format("request cancelled (method: {}): {}", method, cause.message()), cause);
      }
      throw core::Error(fmt::format("request timed out after {} (method: {})", core::FormatDuration(timeout), method));
    }
    // The read loop took the entry first and is handing over its result.
    lock.lock();
    reply->cv.wait(lock, [&] { return reply->ready; });
  }
  if (reply->err) throw *reply->err;
  return std::move(*reply->frame);
}

bool Client::removePending(const std::string& key) {
  std::lock_guard<std::mutex> lock(pendingMu_);
  return pending_.erase(key) > 0;
}

// The read loop's work for one message, on the connection's I/O thread.
std::optional<core::Error> Client::onMessage(const Conn* conn, std::string message) {
  try {
    RPCResponse frame;
    try {
      frame = decodeResponseOwned(std::move(message));
    } catch (const core::Error& e) {
      return readError(e);
    }
    std::string key = responseKey(frame.ID);
    if (key.empty() && frame.Error) {
      core::Error err(fmt::format("API error without a request id: {} (code {})",
                                  scrub(toAPIError(*frame.Error).Message), frame.Error->Code));
      core::Logf("Received {}", logSafe(err.message()));
      if (auto only = takeOnlyPending(conn)) only->deliver(err);
      return std::nullopt;
    }
    if (key.empty()) {
      if (DebugLogging()) core::Logf("Ignoring server notification: method={}", logSafe(scrub(frame.Method)));
      return std::nullopt;
    }
    if (DebugLogging()) {
      core::Logf("Received response: {}", scrub(RedactJSONForLog(encodeResponseForLog(frame))));
    } else {
      core::Logf("Received response: id={} result={} bytes", logSafe(scrub(key)), frame.Result.size());
    }
    std::shared_ptr<Reply> reply;
    {
      std::lock_guard<std::mutex> lock(pendingMu_);
      if (auto it = pending_.find(key); it != pending_.end()) {
        reply = it->second.reply;
        pending_.erase(it);
      }
    }
    if (reply) {
      reply->deliver(std::move(frame));
    } else {
      core::Logf("Warning: received response for unknown request ID {} (may have timed out)", logSafe(scrub(key)));
    }
    return std::nullopt;
  } catch (...) {
    core::Logf("read loop panicked: {}\n{}", scrub(safego::Describe(std::current_exception())), safego::StackTrace());
    return core::Error("failed to read response: internal error in the read loop");
  }
}

// On the I/O thread, after the socket is closed: the connection no longer
// counts, and every call still waiting on it gets err.
void Client::dropConn(Conn* conn, const core::Error& err) {
  conn->dead = true;
  failPending(conn, err);
}

void Client::failPending(const Conn* conn, const core::Error& err) {
  std::vector<std::shared_ptr<Reply>> failed;
  {
    std::lock_guard<std::mutex> lock(pendingMu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.conn == conn) {
        failed.push_back(it->second.reply);
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& r : failed) r->deliver(err);
}

std::shared_ptr<Client::Reply> Client::takeOnlyPending(const Conn* conn) {
  std::lock_guard<std::mutex> lock(pendingMu_);
  auto only = pending_.end();
  int count = 0;
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->second.conn != conn) continue;
    if (++count > 1) return nullptr;
    only = it;
  }
  if (count != 1) return nullptr;
  auto reply = only->second.reply;
  pending_.erase(only);
  return reply;
}

// ---- the middleware version ----

std::optional<VersionState> Client::cachedVersion(uint64_t generation) {
  std::lock_guard<std::mutex> lock(versionMu_);
  if (!versionLoaded_ || versionGen_ != generation) return std::nullopt;
  return VersionState{nasVersion_, versionErr_, true};
}

void Client::storeVersion(uint64_t generation, const Version& version, const core::ErrorPtr& err) {
  std::lock_guard<std::mutex> lock(versionMu_);
  if (versionLoaded_ && versionGen_ == generation) return;  // the first store of a generation wins
  versionLoaded_ = true;
  versionGen_ = generation;
  nasVersion_ = version;
  versionErr_ = err;
}

Version Client::ServerVersion(const core::Context& ctx) {
  const uint64_t generation = SessionGeneration(ctx);
  if (auto cached = cachedVersion(generation)) {
    if (cached->err) throwStored(cached->err);
    return cached->version;
  }
  std::lock_guard<std::mutex> fetch(versionFetchMu_);
  if (auto cached = cachedVersion(generation)) {
    if (cached->err) throwStored(cached->err);
    return cached->version;
  }
  std::string result;
  try {
    result = Call(ctx, "system.info", core::Json::array());
  } catch (const core::Error& e) {
    throw core::Wrap("failed to read Velmora version from system.info", e);
  }
  try {
    Version v = parseSystemInfoVersion(result);
    storeVersion(generation, v, nullptr);
    return v;
  } catch (const UnsupportedVersionError& e) {
    storeVersion(generation, Version{}, e.Clone());
    throw;
  }
}

VersionState Client::SessionVersion(const core::Context& ctx) {
  {
    std::lock_guard<std::mutex> lock(versionMu_);
    if (!versionLoaded_) return {};
  }
  VersionState state;
  state.loaded = true;
  try {
    state.version = ServerVersion(ctx);
  } catch (const core::Error& e) {
    state.err = e.Clone();
  }
  return state;
}

VersionState Client::CachedServerVersion() {
  std::lock_guard<std::mutex> lock(versionMu_);
  if (!versionLoaded_) return {};
  return VersionState{nasVersion_, versionErr_, true};
}

void Client::RequireSupportedVersion(const core::Context& ctx) {
  Version v = ServerVersion(ctx);
  if (v.Less(MinSupportedVersion)) throw UnsupportedVersionError(v.Raw, v);
}

}  // namespace velmora
