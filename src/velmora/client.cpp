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

// The time a call waits for its reply unless the caller names another.
constexpr auto kDefaultTimeout = std::chrono::seconds(120);
// A login is one short call; past this the socket is taken to be stuck rather than the middleware busy.
constexpr auto kLoginTimeout = std::chrono::seconds(30);
// The JSON-RPC path of the supported releases; older ones answer it with HTTP 404.
constexpr std::string_view kAPIPath = "/api/current";

// The cause of a ConnectError for a failed dial.
// The dial's own text gains the hint that fits it. The checks run from the most
// specific to the most general, so a 404 or a certificate fault behind a proxy
// is not reported as a proxy fault.
core::Error dialFailureCause(const core::Error& err, const URL& url, const std::optional<ProxyChoice>& choice) {
  if (const auto* h = core::As<HandshakeError>(err); h != nullptr && h->Status() == 404) {
    // Nothing at the standard path: the appliance runs a release without it.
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
  // With a proxy the first hop is the proxy, so a hop that cannot be reached is the proxy.
  if (choice && core::As<NetDialError>(err) != nullptr) {
    return core::Error(fmt::format("connecting via proxy {} from {}: proxy unreachable: {}", choice->String(),
                                   choice->source, err.message()),
                       err);
  }
  if (choice) {
    // The proxy answered but refused the tunnel: explain its reply code.
    if (auto reply = socksReplyFailure(err)) return socksReplyError(*choice, url, *reply);
  }
  return err;
}

// Throws a stored version error again with its own type, so callers can still
// branch on UnsupportedVersionError; any other stored error keeps its chain.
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
  // Set before the call is stored, then only read: the API key and the call's
  // literal secrets, for the log lines about its reply (debug logging only).
  std::shared_ptr<const redact::Literals> secrets;
  std::optional<RPCResponse> frame;
  std::optional<core::Error> err;

  // Delivery and cancellation notify outside the lock, so the woken waiter
  // does not block again on mu at once.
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
  // Refused here, before any network use, so a misconfiguration is reported at start-up.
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
      keyLiterals_(std::vector<std::string>{apiKey_}),
      apiUser_(std::move(apiUser)),
      proxy_(std::move(proxy)),
      tlsConfig_(std::move(tlsConfig)),
      dial_(options.dial ? std::move(options.dial) : DialFunc(DialWebSocket)),
      env_(options.env ? std::move(options.env) : EnvLookup(processEnv)),
      pingInterval_(options.pingInterval),
      pongWait_(options.pongWait) {}

// The list is taken under connMu_ and the threads are joined after it is
// released, so no lock is held while they run out.
Client::~Client() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> lock(connMu_);
    conns.swap(conns_);
    conn_.reset();
    authedConn_.reset();
  }
  // Close every socket first, so the threads end in parallel rather than one join at a time.
  for (auto& c : conns) c->ws->Close();
  conns.clear();  // each connection's I/O thread ends and is joined here
}

bool Client::DebugLogging() { return debugLoggingEnabled(); }
void Client::SetDebugLogging(bool on) { setDebugLoggingEnabled(on); }
std::string Client::RedactJSONForLog(std::string_view json) { return redact::JSON(json); }

// Every text the middleware sends may echo the key; it goes through here before a log line or an error.
std::string Client::scrub(std::string_view text) const {
  std::shared_ptr<const redact::Literals> held = heldSecrets();
  return scrubSecrets(keyLiterals_, held ? held->Remove(text) : text);
}

std::shared_ptr<const redact::Literals> Client::heldSecrets() const {
  std::lock_guard<std::mutex> lock(heldMu_);
  return heldLiterals_;
}

void Client::HoldSecrets(const std::string& owner, const std::vector<std::string>& secrets) {
  std::vector<std::string> kept;
  for (const std::string& s : secrets) {
    if (!s.empty()) kept.push_back(s);
  }
  std::lock_guard<std::mutex> lock(heldMu_);
  if (kept.empty()) {
    if (held_.erase(owner) == 0) return;
  } else {
    held_[owner] = std::move(kept);
  }
  // The matcher is rebuilt here, rarely, so that a reply only takes a copy of the pointer.
  std::vector<std::string> all;
  for (const auto& [_, texts] : held_) all.insert(all.end(), texts.begin(), texts.end());
  heldLiterals_ = all.empty() ? nullptr : std::make_shared<const redact::Literals>(all);
}

void Client::ReleaseSecrets(const std::string& owner) { HoldSecrets(owner, {}); }

// Parsed at each use, so a bad address is reported as an EndpointError by
// whichever step needs it (ValidateEndpoint at start-up, connect later); the
// legacy-path warning is logged once per client.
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
  // Only its errors matter here; the choice itself is made again at connect.
  proxyFor(url, proxy_, env_);
}

// ---- sessions and login ----

// The live login, if its connection is still the current one and alive; a
// login on a replaced or dead connection is no login.
std::optional<Client::Session> Client::authedSession() {
  std::lock_guard<std::mutex> lock(connMu_);
  if (conn_ && !conn_->dead && authedConn_ == conn_) return Session{conn_, authGen_};
  return std::nullopt;
}

// Forgets only that login: when another thread has already logged in again
// (a newer generation), its login stays.
void Client::forgetSession(const std::shared_ptr<Conn>& conn, uint64_t generation) {
  std::lock_guard<std::mutex> lock(connMu_);
  if (authedConn_ == conn && authGen_ == generation) authedConn_.reset();
}

// The connection and login generation for a call: the live login when there
// is one, otherwise connect and log in under authMu_ so that concurrent callers
// share one login. At most two rounds: a connection lost during the login is
// replaced once; a second loss, or a refused login, ends the attempt.
Client::Session Client::session(const core::Context& ctx, bool fresh, bool quiet) {
  ctx.ThrowIfDone();
  if (!fresh) {
    if (auto s = authedSession()) return *s;
  }
  // Another thread may have logged in while this one waited for authMu_; look again.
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
      // connect keeps a live connection: after ENOTAUTHENTICATED the login is redone on the same socket.
      connect(ctx);
      noted = conn_;
    } catch (const ConnectError& e) {
      if (!quiet) core::Logf("Connection failed: {}", e.Err().message());
      // The second round only runs after a login was lost with its connection: say so.
      if (round == 1) throw ConnectError(e.Err(), true);
      throw;
    }
    // The login runs without connMu_: it waits for a reply for up to
    // kLoginTimeout, and connMu_ must stay free for Close and the fast path.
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
      // The login only counts if its connection is still current and alive: it may
      // have been lost or replaced while the reply was awaited.
      current = conn_ == noted && !noted->dead;
      if (!failure && current) {
        // A new generation per login, so version caches and callers can tell logins apart.
        generation = ++authGen_;
        authedConn_ = noted;
      }
    }
    if (!failure && current) {
      core::Log("Velmora middleware authentication successful");
      return {noted, generation};
    }
    if (!failure) failure = std::make_exception_ptr(core::Error("authentication failed: connection lost during login"));
    // A failure on a connection that is still up is the login's own (a refused key)
    // and is not retried; a failure caused by the lost connection gets one more round.
    if (current || round == 1) std::rethrow_exception(failure);
    core::Logf("Connection lost during login, reconnecting: {}", safego::Describe(failure));
  }
}

void Client::login(const core::Context& ctx, const std::shared_ptr<Conn>& conn) {
  core::Log("Authenticating with Velmora middleware...");
  // The key goes only into this frame; redactParams hides every auth.* parameter
  // in the debug log, and the reply's texts are scrubbed below.
  core::Json credentials = core::Json::object();
  credentials["mechanism"] = "API_KEY_PLAIN";
  credentials["username"] = apiUser_;
  credentials["api_key"] = apiKey_;
  const core::Json params = core::Json::array({credentials});
  const std::string method = "auth.login_ex";
  core::Context loginCtx = ctx.WithTimeout(kLoginTimeout);
  // Ends the login context on every way out, as any context derived for one
  // step is: nothing started under it may outlive the login.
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
                     formatAPIErrorWithContext(toAPIError(*reply.Error), method, params, apiKey_, heldSecrets().get()));
  }
  auto doc = core::TryParse(reply.Result);
  std::string responseType;
  // A null result is allowed and read as no response_type, which is then refused below.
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
  // The response type is the middleware's text: scrubbed before it is shown.
  throw core::Error("authentication failed: response_type=" + scrub(responseType));
}

// fresh: log in again even over a live login; quiet: no "Connection failed"
// line, as start-up reports the failure itself.
void Client::Authenticate(const core::Context& ctx) { session(ctx, true, true); }

uint64_t Client::SessionGeneration(const core::Context& ctx) { return session(ctx, false, false).second; }

// ---- calls ----

std::string Client::Call(const core::Context& ctx, const std::string& method, const core::Json& params) {
  return CallWithTimeout(ctx, kDefaultTimeout, method, params);
}

std::string Client::CallWithTimeout(const core::Context& ctx, core::Duration timeout, const std::string& method,
                                    const core::Json& params) {
  ctx.ThrowIfDone();
  // At most one repeat, and only where it cannot run the call twice: a frame
  // that never left this side, or a call refused before it ran because the
  // login had expired.
  for (int attempt = 0;; ++attempt) {
    auto [conn, generation] = session(ctx, false, false);
    ctx.ThrowIfDone();
    RPCResponse reply;
    try {
      reply = roundTrip(ctx, conn, method, params, timeout);
    } catch (const core::Error& e) {
      // The write failed: the middleware never saw the request, so sending it on a new connection is safe.
      if (attempt == 0 && core::Is(e, ErrRequestNotSent) && !ctx.Done()) {
        core::Logf("Retrying {} on a new connection: {}", method, e.message());
        continue;
      }
      throw;
    }
    if (!reply.Error) return std::move(reply.Result);
    // The middleware dropped the login (a restart, an expiry): nothing ran, so log
    // in again and repeat. Other refusals are final: the call may have had effects.
    if (attempt == 0 && reply.Error->Data && reply.Error->Data->Errname == "ENOTAUTHENTICATED") {
      core::Logf("Session not authenticated; logging in again and retrying {}", method);
      forgetSession(conn, generation);
      continue;
    }
    throw formatAPIErrorWithContext(toAPIError(*reply.Error), method, params, apiKey_, heldSecrets().get());
  }
}

// Never blocks: the socket is closed on its I/O thread, and marking the
// connection dead first means no caller picks it up in the meantime.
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
  // Connections whose I/O thread has delivered its last event are released
  // here; joining such a thread is quick and it never waits for connMu_.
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
    // The port is always set: proxyFor writes every proxy host with its port.
    p.port = parsePort(choice->url.Port());
    // The user info goes to the proxy only; logs show the choice through String(), which hides it.
    if (choice->url.hasUser) p.credentials = ProxyCredentials{choice->url.username, choice->url.password};
    dialer.proxy = p;
    via = " via proxy " + choice->String();
  }
  core::Logf("Connecting to {}{}...", logURL(url), via);
  std::shared_ptr<WsConnection> ws;
  try {
    // url.String() is the full URL for the dial; only logURL forms reach a log line.
    ws = safeDial(ctx, dialer, url.String());
  } catch (const core::Error& e) {
    throw ConnectError(dialFailureCause(e, url, choice));
  }
  // The connection is owned (conns_) before Start, so it outlives every event
  // its I/O thread may deliver; the login on it is still to come.
  auto c = std::make_shared<Conn>();
  c->ws = ws;
  conn_ = c;
  authedConn_.reset();
  conns_.push_back(c);
  ConnSettings settings;
  settings.pingInterval = pingInterval_;
  settings.pongWait = pongWait_;
  // The events hold the connection by raw pointer: a shared one would be a cycle
  // (Conn, ws, events) and would let the I/O thread own its connection. The
  // Conn outlives its thread, and ~Client joins every thread before it goes.
  Conn* raw = c.get();
  ConnEvents events;
  events.message = [this, raw](std::string message) { return onMessage(raw, std::move(message)); };
  events.end = [this, raw](const core::Error& err, bool byHandler) {
    // A handler's error already has its final text; a read error gets the reader's wording.
    dropConn(raw, byHandler ? err : readError(err));
    // Set last: only now may connect release this connection and join its thread.
    raw->ended = true;
  };
  ws->Start(settings, std::move(events));
  core::Logf("Successfully connected to {}{}", logURL(url), via);
}

// The dial through the seam, with whatever it throws made a core::Error, so a
// faulty dialer surfaces as a connection failure rather than escaping.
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

// One request and its reply on conn. The pending entry is the hand-over point:
// whoever erases it (the I/O thread with a reply or a failure, or this thread
// on time-out or cancellation) owns the outcome, so exactly one result wins.
RPCResponse Client::roundTrip(const core::Context& ctx, const std::shared_ptr<Conn>& conn, const std::string& method,
                              const core::Json& params, core::Duration timeout) {
  // Ids start at 1 and never repeat for this client, so a late reply cannot match a newer call.
  const uint64_t id = requestID_.fetch_add(1) + 1;
  const std::string key = std::to_string(id);
  std::string frame;
  try {
    // Encoded before the entry is stored, so a value JSON cannot express leaves nothing behind.
    frame = encodeRequest(id, method, params);
  } catch (const core::Error& e) {
    throw core::Wrap("failed to encode request for " + method, e);
  } catch (const std::exception& e) {
    throw core::Wrap("failed to encode request for " + method, core::Error(e.what()));
  }
  // Refused here: the middleware would close the whole connection (1009) for an
  // oversized message and fail every other call on it.
  if (frame.size() > kMaxRequestBytes) throw errRequestTooLarge(method, frame.size());
  auto reply = std::make_shared<Reply>();
  if (DebugLogging()) reply->secrets = std::make_shared<const redact::Literals>(callLiterals(apiKey_, params));
  {
    std::lock_guard<std::mutex> lock(pendingMu_);
    // Stored before the write: the reply can arrive before WriteText returns.
    pending_[key] = PendingCall{conn.get(), reply};
  }
  if (DebugLogging()) {
    std::string shown;
    try {
      // The debug line shows a copy with redacted parameters, never the frame that is sent.
      shown = encodeRequest(id, method, redactParams(method, params));
    } catch (const std::exception&) {
      shown = fmt::format("id={} method={}", key, method);
    }
    core::Logf("Sending request: {}", scrub(shown));
  } else {
    core::Logf("Sending request: id={} method={}", key, method);
  }
  try {
    // A connection takes one write at a time; writeMu_ keeps that promise for all callers.
    std::lock_guard<std::mutex> lock(writeMu_);
    conn->ws->WriteText(std::move(frame));
  } catch (const core::Error& e) {
    // The frame may not have left: mark the connection dead so the next call dials
    // anew, and tag the error so the caller may send once more.
    removePending(key);
    conn->dead = true;
    conn->ws->Close();  // its read loop then fails the calls still pending on it
    throw core::Error(fmt::format("failed to send request: {}: {}", ErrRequestNotSent.message(), e.message()),
                      ErrRequestNotSent);
  }

  // The callback may run on another thread after this call returns: it holds
  // reply by value. With ctx already ended it runs at once, and the wait below
  // returns without sleeping.
  auto registration = ctx.OnDone([reply] { reply->cancel(); });
  std::unique_lock<std::mutex> lock(reply->mu);
  reply->cv.wait_until(lock, core::Clock::now() + timeout, [&] { return reply->ready || reply->cancelled; });
  if (!reply->ready) {
    bool cancelled = reply->cancelled;
    lock.unlock();
    // The entry was still there: no result will come, so the time-out or the cancellation is the outcome.
    if (removePending(key)) {
      if (cancelled) {
        // Keeps the context's own reason (cancelled or deadline) in the chain for callers that branch on it.
        core::Error cause = ctx.Err().value_or(core::ErrCanceled);
        throw core::Error(fmt::format("request cancelled (method: {}): {}", method, cause.message()), cause);
      }
      throw core::Error(fmt::format("request timed out after {} (method: {})", core::FormatDuration(timeout), method));
    }
    // The read loop took the entry first and is handing over its result.
    // It delivers right after, outside pendingMu_, and never blocks first, so
    // this wait needs no bound.
    lock.lock();
    reply->cv.wait(lock, [&] { return reply->ready; });
  }
  if (reply->err) throw *reply->err;
  // An appliance that echoes the API key in a reply must not bring it into a
  // tool result; errors are scrubbed where they are read.
  keyLiterals_.RemoveIn(reply->frame->Result);
  // A job record (or any other reply) may repeat a secret that a job's own
  // call sent; only string values are touched, so the reply stays readable.
  if (std::shared_ptr<const redact::Literals> held = heldSecrets()) held->RemoveInJsonStrings(reply->frame->Result);
  return std::move(*reply->frame);
}

bool Client::removePending(const std::string& key) {
  std::lock_guard<std::mutex> lock(pendingMu_);
  return pending_.erase(key) > 0;
}

// The read loop's work for one message, on the connection's I/O thread.
// It never throws: any fault ends only this connection, with a fixed text,
// and is logged with its stack.
std::optional<core::Error> Client::onMessage(const Conn* conn, std::string message) {
  try {
    RPCResponse frame;
    try {
      frame = decodeResponseOwned(std::move(message));
    } catch (const core::Error& e) {
      // A frame that cannot be read cannot be matched to its call: end the connection,
      // which fails every call still waiting on it.
      return readError(e);
    }
    std::string key = responseKey(frame.ID);
    // An error without an id is the answer to a frame the middleware could not
    // take apart (JSON-RPC sends those with a null id). With exactly one call
    // waiting on this connection it must be that call's; with several, none can be
    // told apart, and they keep waiting.
    if (key.empty() && frame.Error) {
      std::shared_ptr<Reply> only = takeOnlyPending(conn);
      const std::string message = only && only->secrets
                                      ? scrubSecrets(*only->secrets, scrub(toAPIError(*frame.Error).Message))
                                      : scrub(toAPIError(*frame.Error).Message);
      core::Error err(fmt::format("API error without a request id: {} (code {})", message, frame.Error->Code));
      // The text is the middleware's: logSafe keeps it to one line.
      core::Logf("Received {}", logSafe(err.message()));
      if (only) only->deliver(err);
      return std::nullopt;
    }
    // No id and no error: a notification from the middleware, not an answer to a call.
    if (key.empty()) {
      if (DebugLogging()) core::Logf("Ignoring server notification: method={}", logSafe(scrub(frame.Method)));
      return std::nullopt;
    }
    std::shared_ptr<Reply> reply;
    {
      std::lock_guard<std::mutex> lock(pendingMu_);
      // Taken under pendingMu_, delivered after it: the lock is never held during a hand-over.
      if (auto it = pending_.find(key); it != pending_.end()) {
        reply = it->second.reply;
        pending_.erase(it);
      }
    }
    if (DebugLogging()) {
      // The call's own secrets too: the appliance may echo what it was sent.
      const std::string shown = RedactJSONForLog(encodeResponseForLog(frame));
      core::Logf("Received response: {}",
                 reply && reply->secrets ? scrubSecrets(*reply->secrets, scrub(shown)) : scrub(shown));
    } else {
      // Without debug only the size is shown: a result may hold anything the appliance keeps.
      core::Logf("Received response: id={} result={} bytes", logSafe(scrub(key)), frame.Result.size());
    }
    if (reply) {
      reply->deliver(std::move(frame));
    } else {
      // Its caller timed out or was cancelled and removed the entry; the late reply is dropped.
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

// Collected under pendingMu_, delivered outside it, so a woken caller never
// waits for the I/O thread's lock.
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

// The one call pending on conn, removed from the table; null when there are
// none or several, since an error without an id could belong to any of them.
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

// Only an entry of this login generation counts: a new login may reach an
// appliance that was upgraded in between.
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
  // One system.info call per generation: a thread that waited here finds the value its predecessor stored.
  std::lock_guard<std::mutex> fetch(versionFetchMu_);
  if (auto cached = cachedVersion(generation)) {
    if (cached->err) throwStored(cached->err);
    return cached->version;
  }
  std::string result;
  try {
    // A failed call is not cached: the next request tries again.
    result = Call(ctx, "system.info", core::Json::array());
  } catch (const core::Error& e) {
    throw core::Wrap("failed to read Velmora version from system.info", e);
  }
  try {
    Version v = parseSystemInfoVersion(result);
    storeVersion(generation, v, nullptr);
    return v;
  } catch (const UnsupportedVersionError& e) {
    // An unreadable or unparsable version is cached: asking again in the same login gives the same answer.
    storeVersion(generation, Version{}, e.Clone());
    throw;
  }
}

// Without any version read so far this reports nothing and makes no call;
// otherwise it is the current login's version, fetched if the login is new.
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
  // Not cached as an error: the version itself was read fine, only the gate refuses it.
  if (v.Less(MinSupportedVersion)) throw UnsupportedVersionError(v.Raw, v);
}

}  // namespace velmora
