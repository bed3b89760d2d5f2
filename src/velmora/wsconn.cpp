// The Beast connection. One io_context and one thread per connection; every
// socket, stream, timer and buffer below is touched only on that thread.
// Other threads reach it only by posting, and they post only while the
// connection has not ended (stateMu_), so a post is never left unrun.
#include "velmora/wsconn.h"

#include <fmt/format.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/core/log.h"
#include "internal/core/text.h"
#include "internal/safego/safego.h"
#include "velmora/proxy.h"
#include "velmora/url.h"

namespace velmora {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The TLS stream under the WebSocket layer, passed through but for one thing:
// when the WebSocket layer ends a connection over a frame it refused, the
// read fails with that refusal rather than with an error of the TLS
// shutdown after it. The shutdown's error is kept, and the read reports it
// as before for every other refusal. Used on the I/O thread only.
class TlsLayer {
 public:
  using next_layer_type = ssl::stream<tcp::socket>;
  using executor_type = next_layer_type::executor_type;

  TlsLayer(asio::io_context& ioc, ssl::context& ctx) : next_(ioc, ctx) {}
  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

  error_code shutdownError;  // the last failed teardown's, end of stream aside

 private:
  next_layer_type next_;
};

template <class Handler>
void async_teardown(beast::role_type role, TlsLayer& stream, Handler&& handler) {
  // The TLS overloads are the ones in beast itself (websocket/ssl.hpp).
  beast::async_teardown(role, stream.next_layer(),
                        [&stream, handler = std::forward<Handler>(handler)](error_code ec) mutable {
                          if (ec && ec != asio::error::eof) stream.shutdownError = ec;
                          std::move(handler)(error_code{});
                        });
}

using Stream = websocket::stream<TlsLayer>;

const auto kAwait = asio::use_awaitable;

// The names of the close codes a peer is likely to send, for the read error's text.
const char* closeCodeName(int code) {
  switch (code) {
    case 1000:
      return " (normal)";
    case 1001:
      return " (going away)";
    case 1002:
      return " (protocol error)";
    case 1003:
      return " (unsupported data)";
    case 1006:
      return " (abnormal closure)";
    case 1008:
      return " (policy violation)";
    case 1009:
      return " (message too big)";
    case 1011:
      return " (internal server error)";
    default:
      return "";
  }
}

// Printable ASCII of a peer's text, cut short.
// A close reason goes into error texts and log lines: no control character may come with it.
std::string peerText(std::string_view s, size_t max) {
  std::string out;
  for (char c : s) {
    if (c >= 0x20 && c < 0x7f) out += c;
    if (out.size() >= max) break;
  }
  return out;
}

// The trust of one connection: none (insecure), the system's roots, or only the
// roots of the configured file; the host name is checked later, in the dial.
ssl::context makeSslContext(const TLSConfig& tls) {
  ssl::context ctx(ssl::context::tls_client);
  if (tls.insecure) {
    ctx.set_verify_mode(ssl::verify_none);
    return ctx;
  }
  ctx.set_verify_mode(ssl::verify_peer);
  if (tls.roots.empty()) {
    error_code ec;
    ctx.set_default_verify_paths(ec);  // no system roots simply means nothing verifies
    return ctx;
  }
  // With a CA file its roots are trusted alone: the system's roots are not loaded.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
  for (const auto& der : tls.roots) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // NewTLSConfig kept only blocks that parse, so a failure here cannot drop a wanted root.
    if (x == nullptr) continue;
    // The store takes its own reference, so ours is released at once.
    X509_STORE_add_cert(store, x);
    X509_free(x);
  }
  return ctx;
}

// Whether the leaf names host, by the same rules the handshake applies; the
// verify callback uses it to tell a wrong name from an untrusted chain.
bool certMatches(X509* leaf, const std::string& host) {
  if (leaf == nullptr) return false;
  if (ParseIP(host)) return X509_check_ip_asc(leaf, host.c_str(), 0) == 1;
  return X509_check_host(leaf, host.data(), host.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
}

// A result handed from the I/O thread to a waiting thread: an error or
// success. Errors cross threads as shared, immutable values, never as
// exceptions in flight.
class Outcome {
 public:
  void Succeed() { set(nullptr); }
  void Fail(core::ErrorPtr err) { set(std::move(err)); }
  // Waits for the outcome; the error, or null on success.
  // No bound is needed: the I/O thread settles every outcome, a dial within its
  // time limit and a write at the latest when the read deadline closes the socket.
  core::ErrorPtr Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return done_; });
    return err_;
  }

 private:
  void set(core::ErrorPtr err) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (done_) return;
      done_ = true;
      err_ = std::move(err);
    }
    cv_.notify_all();
  }
  std::mutex mu_;  // guards the two fields below
  bool done_ = false;
  core::ErrorPtr err_;
  std::condition_variable cv_;
};

// Throws a copy of err with its own type (the types a dial or write produces).
[[noreturn]] void throwError(const core::ErrorPtr& err) {
  if (const auto* e = dynamic_cast<const NetDialError*>(err.get())) throw *e;
  if (const auto* e = dynamic_cast<const HandshakeError*>(err.get())) throw *e;
  if (const auto* e = dynamic_cast<const CertificateNameError*>(err.get())) throw *e;
  // Other types go as plain errors; the chain of causes stays intact.
  throw core::Error(*err);
}

// The text of every write that meets a closed socket, whoever closed it.
core::ErrorPtr closedError() { return std::make_shared<core::Error>("use of closed network connection"); }

class BeastConn final : public WsConnection {
 public:
  // One io_context run by one thread, hence the concurrency hint of 1. The work
  // guard keeps run() going while nothing is pending (between the dial and
  // Start) until finish or shutdown releases it.
  explicit BeastConn(const Dialer& dialer)
      : ioc_(std::make_shared<asio::io_context>(1)),
        guard_(asio::make_work_guard(*ioc_)),
        dialer_(dialer),
        sslCtx_(makeSslContext(dialer.tls)),
        ws_(*ioc_, sslCtx_),
        resolver_(*ioc_),
        dialTimer_(*ioc_),
        deadlineTimer_(*ioc_),
        pingTimer_(*ioc_),
        pingDeadline_(*ioc_),
        closeTimer_(*ioc_) {
    // The thread holds the io_context itself, so a detached thread never runs on a destroyed one.
    thread_ = std::thread([ioc = ioc_] { ioc->run(); });
  }

  ~BeastConn() override {
    {
      std::lock_guard<std::mutex> lock(stateMu_);
      // shutdown is idempotent. Should the thread already have run out (finish released
      // the guard), the post is never run and nothing is left to close.
      asio::post(*ioc_, [this] { shutdown(); });
    }
    if (thread_.joinable()) {
      // A thread cannot join itself: when the last owner lets go from inside an event
      // on the I/O thread, the thread is detached and runs out on its own.
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
  }

  // Runs the whole dial on the I/O thread and waits for it; throws its error.
  void Dial(const core::Context& ctx, const URL& url) {
    // Shared with the I/O thread, which may still be inside Succeed or Fail when
    // the waiter has woken and returned.
    auto done = std::make_shared<Outcome>();
    asio::post(*ioc_, [this, ctx, url, done] {
      // dialing_ lets a timer or cancellation that arrives after the dial ended do
      // nothing: their handlers run on this thread, after the completion cleared it.
      dialing_ = true;
      dialTimer_.expires_after(dialer_.handshakeTimeout);
      dialTimer_.async_wait([this](error_code ec) {
        if (!ec && dialing_) {
          dialTimedOut_ = true;
          abortDial();
        }
      });
      asio::co_spawn(*ioc_, dialChain(ctx, url), [this, done](std::exception_ptr e) {
        dialing_ = false;
        dialTimer_.cancel();
        if (!e) {
          done->Succeed();
          return;
        }
        closeSocket();
        try {
          std::rethrow_exception(e);
        } catch (const core::Error& err) {
          // Clone keeps the error's own type, so throwError can rethrow it as such.
          done->Fail(err.Clone());
        } catch (const std::exception& err) {
          done->Fail(std::make_shared<core::Error>(err.what()));
        }
      });
    });
    // A cancelled caller aborts the dial on the I/O thread. The callback may still
    // be running when Dial has returned, so it holds the io_context by value: a
    // post to it after the connection is gone is harmless and never runs.
    auto reg = ctx.OnDone([ioc = ioc_, this] {
      asio::post(*ioc, [this] {
        if (dialing_) {
          dialCancelled_ = true;
          abortDial();
        }
      });
    });
    if (core::ErrorPtr err = done->Wait()) throwError(err);
  }

  void Start(const ConnSettings& settings, ConnEvents events) override {
    std::lock_guard<std::mutex> lock(stateMu_);
    asio::post(*ioc_, [this, settings, events = std::move(events)]() mutable { begin(settings, std::move(events)); });
  }

  void WriteText(std::string message) override {
    auto done = std::make_shared<Outcome>();
    {
      std::lock_guard<std::mutex> lock(stateMu_);
      // Checked under stateMu_, the lock closeSocket takes to set ended_: a write
      // is either refused here or posted while the thread will still run it.
      if (ended_) throw core::Error("use of closed network connection");
      asio::post(*ioc_, [this, m = std::move(message), done]() mutable { enqueueWrite(std::move(m), done); });
    }
    if (core::ErrorPtr err = done->Wait()) throwError(err);
  }

  void Close() override {
    std::lock_guard<std::mutex> lock(stateMu_);
    // Already closed: posting now could leave the post unrun once the thread has ended.
    if (ended_) return;
    asio::post(*ioc_, [this] { closeSocket(); });
  }

 private:
  struct PendingWrite {
    std::string message;
    std::shared_ptr<Outcome> done;
  };

  // ---- dialing (I/O thread) ----

  // Throws the dial error: the time limit's or the caller's context's when
  // one of them ended the dial, otherwise err.
  // Templated on the error type so it is thrown as itself (NetDialError,
  // core::Error). An operation cut short by the timer or the caller reports that
  // reason, not the operation_aborted it failed with.
  template <class E>
  [[noreturn]] void failDial(const core::Context& ctx, bool network, const std::string& addr, const E& err) {
    if (dialTimedOut_) {
      // A network step (the first hop's lookup or connect) stays a NetDialError:
      // the client then names the proxy as unreachable.
      if (network) throw NetDialError(fmt::format("dial tcp {}: i/o timeout", addr));
      throw core::Error(
          fmt::format("websocket: dial timed out after {}", core::FormatDuration(dialer_.handshakeTimeout)));
    }
    if (dialCancelled_) {
      auto cause = ctx.Err().value_or(core::ErrCanceled);
      if (network) throw NetDialError(fmt::format("dial tcp {}: {}", addr, cause.message()), cause);
      throw core::Error("websocket dial: " + cause.message(), cause);
    }
    throw err;
  }

  // The whole dial as one coroutine: the first hop, the proxy's tunnel, TLS, the
  // opening handshake. ctx and url are copies: the coroutine outlives the
  // caller's frame. Any failure throws, and the completion in Dial reports it.
  asio::awaitable<void> dialChain(core::Context ctx, URL url) {
    tcp::socket& sock = beast::get_lowest_layer(ws_);
    const std::string host = url.Hostname();
    const std::string port = url.Port().empty() ? "443" : url.Port();
    // With a proxy the first hop is the proxy; the appliance's name is then
    // resolved by the proxy, never here.
    const std::string hopHost = dialer_.proxy ? dialer_.proxy->host : host;
    const std::string hopPort = dialer_.proxy ? std::to_string(dialer_.proxy->port) : port;
    const std::string hopAddr = JoinHostPort(hopHost, hopPort);
    error_code ec;

    auto endpoints = co_await resolver_.async_resolve(hopHost, hopPort, asio::redirect_error(kAwait, ec));
    if (ec) failDial(ctx, true, hopAddr, NetDialError(fmt::format("dial tcp: lookup {}: {}", hopHost, ec.message())));
    co_await asio::async_connect(sock, endpoints, asio::redirect_error(kAwait, ec));
    if (ec) failDial(ctx, true, hopAddr, NetDialError(fmt::format("dial tcp {}: connect: {}", hopAddr, ec.message())));
    // Small request frames go out at once rather than waiting for more data; a failure to set it is harmless.
    sock.set_option(tcp::no_delay(true), ec);

    if (dialer_.proxy && dialer_.proxy->scheme == "http") {
      co_await httpConnect(ctx, JoinHostPort(host, port));
    } else if (dialer_.proxy) {
      co_await socksConnect(ctx, host, port, hopAddr);
    }

    SSL* ssl = ws_.next_layer().next_layer().native_handle();
    // SNI carries host names only; an IP literal must not be sent in it.
    if (!ParseIP(host)) SSL_set_tlsext_host_name(ssl, host.c_str());
    if (!dialer_.tls.insecure) {
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      // The name is checked inside the chain verification, so a certificate for
      // another host fails the handshake itself; a wildcard must be a whole label.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (ParseIP(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
      } else {
        X509_VERIFY_PARAM_set1_host(param, host.data(), host.size());
      }
      // The callback only records why verification failed; the handshake error
      // alone would say no more than that it failed.
      ws_.next_layer().next_layer().set_verify_callback([this, host](bool preverified, ssl::verify_context& vc) {
        if (!preverified) {
          X509_STORE_CTX* sc = vc.native_handle();
          int err = X509_STORE_CTX_get_error(sc);
          // The name is judged before the chain, so a wrong name is reported
          // as such even on a certificate that is not trusted either.
          X509* leaf = X509_STORE_CTX_get0_cert(sc);
          if (err == X509_V_ERR_HOSTNAME_MISMATCH || err == X509_V_ERR_IP_ADDRESS_MISMATCH ||
              !certMatches(leaf, host)) {
            nameMismatch_ = true;
          } else if (verifyError_ == 0) {
            // The first chain error is the cause; later ones follow from it.
            verifyError_ = err;
          }
        }
        return preverified;
      });
    }
    co_await ws_.next_layer().next_layer().async_handshake(ssl::stream_base::client, asio::redirect_error(kAwait, ec));
    if (ec) {
      // A wrong name has its own type: the client's hint differs, as --tls-ca cannot fix it.
      if (nameMismatch_) {
        throw CertificateNameError("tls: failed to verify certificate: the certificate is not valid for " + host);
      }
      if (verifyError_ != 0) {
        throw core::Error(std::string("tls: failed to verify certificate: ") +
                          X509_verify_cert_error_string(verifyError_));
      }
      failDial(ctx, false, hopAddr, core::Error("tls: handshake failed: " + ec.message()));
    }

    // One frame per request, whatever its size; the write buffer only bounds the
    // chunks in which it is masked and copied.
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(dialer_.writeBufferSize);
    websocket::response_type res;
    co_await ws_.async_handshake(res, url.host, url.RequestURI(), asio::redirect_error(kAwait, ec));
    if (ec) {
      // Any answer but 101 keeps its status: a 404 tells the client the appliance lacks the API path.
      if (ec == websocket::error::upgrade_declined || (res.result_int() != 0 && res.result_int() != 101)) {
        throw HandshakeError(fmt::format("websocket: bad handshake (HTTP {})", res.result_int()), res.result_int());
      }
      failDial(ctx, false, hopAddr, core::Error("websocket: handshake failed: " + ec.message()));
    }
  }

  asio::awaitable<void> httpConnect(const core::Context& ctx, const std::string& target) {
    tcp::socket& sock = beast::get_lowest_layer(ws_);
    error_code ec;
    std::string req = httpConnectRequest(target, dialer_.proxy->credentials);
    co_await asio::async_write(sock, asio::buffer(req), asio::redirect_error(kAwait, ec));
    if (ec) failDial(ctx, false, "", core::Error("proxy: writing the CONNECT request: " + ec.message()));
    std::string head;
    // The head is bounded to 16 KiB, so a proxy cannot make this side buffer without limit.
    size_t n = co_await asio::async_read_until(sock, asio::dynamic_buffer(head, 16384), "\r\n\r\n",
                                               asio::redirect_error(kAwait, ec));
    if (ec) failDial(ctx, false, "", core::Error("proxy: reading the CONNECT response: " + ec.message()));
    std::string reason;
    int status = httpConnectStatus(head, &reason);
    if (status != 200) throw core::Error(fmt::format("proxy: CONNECT to {} refused: {}", target, reason));
    // Bytes read past the head would belong to the tunnel and be lost to TLS; a
    // proxy sends none before the client speaks, so such a reply is refused.
    if (n != head.size()) throw core::Error("proxy: unexpected data after the CONNECT response");
  }

  asio::awaitable<void> socksConnect(const core::Context& ctx, const std::string& host, const std::string& port,
                                     const std::string& proxyAddr) {
    tcp::socket& sock = beast::get_lowest_layer(ws_);
    const auto& creds = dialer_.proxy->credentials;
    error_code ec;
    // Each SOCKS5 step writes a request (none when out is empty) and reads a reply
    // of a known size.
    auto exchange = [&](std::string out, size_t want) -> asio::awaitable<std::string> {
      if (!out.empty()) {
        co_await asio::async_write(sock, asio::buffer(out), asio::redirect_error(kAwait, ec));
        if (ec) failDial(ctx, false, "", core::Error("proxy: SOCKS5 write: " + ec.message()));
      }
      std::string in(want, '\0');
      co_await asio::async_read(sock, asio::buffer(in), asio::redirect_error(kAwait, ec));
      if (ec) failDial(ctx, false, "", core::Error("proxy: SOCKS5 read: " + ec.message()));
      co_return in;
    };
    // The method reply: version 5 and the method the proxy chose.
    std::string reply = co_await exchange(socksGreeting(creds.has_value()), 2);
    if (reply[0] != 5)
      throw core::Error(fmt::format("proxy: SOCKS5 proxy at {} has unexpected version {}", proxyAddr, int(reply[0])));
    auto method = static_cast<uint8_t>(reply[1]);
    // Method 2 is user/password, valid only when it was offered; 0 is none; any
    // other answer (0xff: none acceptable) ends the dial.
    if (method == 2 && creds) {
      reply = co_await exchange(socksPasswordRequest(*creds), 2);
      if (reply[1] != 0)
        throw core::Error(fmt::format("proxy: SOCKS5 proxy at {} rejected the user name and password", proxyAddr));
    } else if (method != 0) {
      throw core::Error(
          fmt::format("proxy: SOCKS5 proxy at {} accepts none of the offered authentication methods", proxyAddr));
    }
    // The first four bytes of the CONNECT reply: version, reply code, reserved,
    // and the type of the bound address that follows.
    reply = co_await exchange(socksConnectRequest(host, parsePortNumber(port)), 4);
    if (reply[1] != 0) {
      throw core::Error(fmt::format("proxy: SOCKS5 proxy at {} failed to connect: {}", proxyAddr,
                                    socksReplyText(static_cast<uint8_t>(reply[1]))));
    }
    auto atyp = static_cast<uint8_t>(reply[3]);
    uint8_t nameLength = 0;
    // A name comes with a length byte of its own.
    if (atyp == 3) nameLength = static_cast<uint8_t>((co_await exchange("", 1))[0]);
    int rest = socksBoundAddressLength(atyp, nameLength);
    if (rest < 0) throw core::Error(fmt::format("proxy: SOCKS5 proxy at {} sent an unknown address type", proxyAddr));
    // The bound address is read off, so that the tunnel starts clean for TLS.
    co_await exchange("", static_cast<size_t>(rest));
  }

  // The port here came from a parsed URL, digits only, so no check is needed.
  static uint16_t parsePortNumber(const std::string& port) {
    int v = 0;
    for (char c : port) v = v * 10 + (c - '0');
    return static_cast<uint16_t>(v);
  }

  // Stops whichever step the dial is in: a cancelled lookup or a closed socket
  // fails the pending operation, and failDial names the reason.
  void abortDial() {
    resolver_.cancel();
    error_code ec;
    beast::get_lowest_layer(ws_).close(ec);
  }

  // ---- the live connection (I/O thread) ----

  void begin(const ConnSettings& settings, ConnEvents events) {
    settings_ = settings;
    events_ = std::move(events);
    started_ = true;
    // A frame whose header declares more than the limit is refused as its
    // header arrives; read() also counts what arrives, piece by piece.
    ws_.read_message_max(settings_.readLimit);
    // The close that follows a refused frame waits at most a second for the peer.
    ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(1), websocket::stream_base::none(), false});
    // A pong renews the read deadline like a message does.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) deadline_ = core::Clock::now() + settings_.pongWait;
    });
    if (closed_) {
      finish(core::Error("use of closed network connection"), false);
      return;
    }
    deadline_ = core::Clock::now() + settings_.pongWait;
    armDeadline();
    schedulePing();
    read();
  }

  // Reads the next message piece by piece, so that a message over the
  // limit is noticed by its size, whatever the stream reports afterwards.
  void read() {
    // Within a message the frame header tells how much of the frame is left:
    // the string is grown once to hold it rather than doubled and copied as it
    // fills (geometrically still, so a message of many small frames is not
    // copied once per frame). The stream refuses a frame over the read limit.
    if (!readText_.empty()) {
      const size_t want = readText_.size() + ws_.read_size_hint(dialer_.readBufferSize);
      if (want > readText_.capacity()) readText_.reserve(std::max(want, 2 * readText_.capacity()));
    }
    ws_.async_read_some(readBuf_, dialer_.readBufferSize, [this](error_code ec, size_t) { onRead(ec); });
  }

  void onRead(error_code ec) {
    if (ec == websocket::error::message_too_big) {
      readBuf_.consume(readBuf_.size());
      std::string().swap(readText_);
      finish(ReadLimitError("websocket: read limit exceeded"), false);
      return;
    }
    if (ec && ws_.next_layer().shutdownError) ec = ws_.next_layer().shutdownError;
    if (ec) {
      finish(*readFailure(ec), false);
      return;
    }
    // Checked after every read, before the whole message is in memory.
    if (readBuf_.size() > settings_.readLimit) {
      readLimitExceeded();
      return;
    }
    if (!ws_.is_message_done()) {
      read();
      return;
    }
    // Any complete message proves the peer alive.
    deadline_ = core::Clock::now() + settings_.pongWait;
    // The message is read straight into its string, which is handed over
    // whole: a large reply is never held twice. The next message starts in a
    // new string, so one large reply keeps no memory for the connection's
    // lifetime.
    std::string message = std::move(readText_);
    readText_ = std::string();
    readBuf_.consume(readBuf_.size());
    std::optional<core::Error> stop;
    try {
      stop = events_.message(std::move(message));
    } catch (...) {
      // A throwing handler must not end the I/O thread; it ends the connection instead.
      stop = core::Error("failed to read response: internal error in the read loop");
    }
    if (stop) {
      finish(*stop, true);
      return;
    }
    // Closed while this message was handed over (or its completion was already
    // queued when the socket closed): end as a failed read would, not read again.
    if (closed_) {
      finish(*readFailure(asio::error::operation_aborted), false);
      return;
    }
    read();
  }

  // Tells the peer with close code 1009, for at most a second, then ends.
  void readLimitExceeded() {
    readBuf_.consume(readBuf_.size());
    std::string().swap(readText_);
    auto end = [this] { finish(ReadLimitError("websocket: read limit exceeded"), false); };
    // finish runs once: on the close's completion or after a second, whichever comes first.
    closeTimer_.expires_after(std::chrono::seconds(1));
    closeTimer_.async_wait([end](error_code ec) {
      if (!ec) end();
    });
    ws_.async_close(websocket::close_code::too_big, [end](error_code) { end(); });
  }

  core::ErrorPtr readFailure(error_code ec) {
    // The deadline closed the socket: say so, rather than the read error it caused.
    if (timedOut_) {
      return std::make_shared<core::Error>(
          fmt::format("read: i/o timeout (no frame or pong for {})", core::FormatDuration(settings_.pongWait)));
    }
    if (ec == websocket::error::closed) {
      const auto& reason = ws_.reason();
      int code = static_cast<int>(reason.code);
      std::string text = fmt::format("websocket: close {}{}", code, closeCodeName(code));
      // 123 bytes is the most a close frame's reason can hold.
      if (std::string why = peerText(std::string_view(reason.reason.data(), reason.reason.size()), 123); !why.empty()) {
        text += ": " + why;
      }
      return std::make_shared<CloseFrameError>(text, code);
    }
    if (closed_) return std::make_shared<core::Error>("use of closed network connection");
    return std::make_shared<core::Error>("read: " + ec.message());
  }

  // The timer waits for deadline_ as it was when armed; messages move deadline_
  // without touching the timer, and on expiry it re-arms for the rest.
  void armDeadline() {
    deadlineTimer_.expires_at(deadline_);
    deadlineTimer_.async_wait([this](error_code ec) {
      if (ec || closed_) return;
      if (core::Clock::now() >= deadline_) {
        timedOut_ = true;
        closeSocket();  // the pending read fails and ends the connection
        return;
      }
      armDeadline();
    });
  }

  void schedulePing() {
    if (!keepalive_ || closed_) return;
    pingTimer_.expires_after(settings_.pingInterval);
    pingTimer_.async_wait([this](error_code ec) {
      if (ec || closed_ || !keepalive_) return;
      try {
        ping();
        schedulePing();
      } catch (...) {
        // A fault in the keepalive ends only the keepalive; the read deadline still guards the connection.
        core::Logf("keepalive panicked: {}\n{}", safego::Describe(std::current_exception()), safego::StackTrace());
      }
    });
  }

  // One ping with its own deadline; a ping that fails or misses its
  // deadline ends the keepalive, and the read deadline then ends the
  // connection when nothing more arrives.
  void ping() {
    // At most one ping in flight: the stream allows one of each operation at a time.
    if (pinging_) return;
    pinging_ = true;
    pingDeadline_.expires_after(settings_.pingWriteTimeout);
    pingDeadline_.async_wait([this](error_code ec) {
      if (!ec && pinging_) stopKeepalive();
    });
    ws_.async_ping({}, [this](error_code ec) {
      pinging_ = false;
      pingDeadline_.cancel();
      if (ec) stopKeepalive();
    });
  }

  void stopKeepalive() {
    keepalive_ = false;
    pingTimer_.cancel();
  }

  // At most one write in flight: the stream allows only one, so later messages
  // wait in writes_ and are chained from the write handler.
  void enqueueWrite(std::string message, std::shared_ptr<Outcome> done) {
    if (closed_) {
      done->Fail(closedError());
      return;
    }
    writes_.push_back(PendingWrite{std::move(message), std::move(done)});
    if (!inFlight_) writeNext();
  }

  void writeNext() {
    if (writes_.empty()) return;
    // inFlight_ owns the message: the buffer must outlive the async write.
    inFlight_ = std::move(writes_.front());
    writes_.pop_front();
    ws_.text(true);
    ws_.async_write(asio::buffer(inFlight_->message), [this](error_code ec, size_t) {
      auto w = std::move(*inFlight_);
      inFlight_.reset();
      if (ec) {
        std::string why = closed_ ? "use of closed network connection" : "write: " + ec.message();
        w.done->Fail(std::make_shared<core::Error>(why));
      } else {
        w.done->Succeed();
      }
      if (closed_) {
        failWrites();
      } else {
        writeNext();
      }
    });
  }

  void failWrites() {
    while (!writes_.empty()) {
      writes_.front().done->Fail(closedError());
      writes_.pop_front();
    }
  }

  // Closes the TCP socket without a closing handshake: every pending operation
  // then fails, the read chain included, which ends the connection.
  void closeSocket() {
    if (closed_) return;
    closed_ = true;
    {
      std::lock_guard<std::mutex> lock(stateMu_);
      // From here on, other threads neither post nor write.
      ended_ = true;
    }
    error_code ec;
    beast::get_lowest_layer(ws_).close(ec);
    failWrites();
  }

  // The connection is over: after this no event reaches the owner.
  void finish(const core::Error& err, bool byHandler) {
    if (finished_) return;
    finished_ = true;
    closeSocket();
    deadlineTimer_.cancel();
    closeTimer_.cancel();
    stopKeepalive();
    pingDeadline_.cancel();
    if (events_.end) {
      try {
        events_.end(err, byHandler);
      } catch (...) {
        core::Logf("connection end handler failed: {}", safego::Describe(std::current_exception()));
      }
    }
    // The owner's callbacks are dropped: nothing more is delivered, and their captures go.
    events_ = {};
    // run() returns once the cancelled handlers have run, so the owner's join ends.
    guard_.reset();
  }

  // From the destructor: close everything and let the thread run out.
  void shutdown() {
    closeSocket();
    resolver_.cancel();
    dialTimer_.cancel();
    // Without a read chain nothing would call finish, so the guard is released here.
    if (!started_) {
      deadlineTimer_.cancel();
      stopKeepalive();
      pingDeadline_.cancel();
      guard_.reset();
    }
    // Once started, the failing read calls finish(), which releases the guard.
  }

  // Declared first, destroyed last: everything below uses it.
  std::shared_ptr<asio::io_context> ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  Dialer dialer_;
  ssl::context sslCtx_;
  Stream ws_;
  tcp::resolver resolver_;
  asio::steady_timer dialTimer_;
  asio::steady_timer deadlineTimer_;
  asio::steady_timer pingTimer_;
  asio::steady_timer pingDeadline_;
  asio::steady_timer closeTimer_;
  std::string readText_;  // the message being read
  asio::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>> readBuf_{readText_};
  std::thread thread_;

  std::mutex stateMu_;  // guards ended_; posts from other threads happen under it
  bool ended_ = false;  // the socket is closed: nothing more may be posted

  // I/O thread only.
  ConnSettings settings_;
  ConnEvents events_;
  std::deque<PendingWrite> writes_;
  std::optional<PendingWrite> inFlight_;
  core::TimePoint deadline_{};
  bool dialing_ = false, dialTimedOut_ = false, dialCancelled_ = false;
  bool nameMismatch_ = false;
  int verifyError_ = 0;
  bool started_ = false, closed_ = false, finished_ = false, timedOut_ = false;
  bool keepalive_ = true, pinging_ = false;
};

}  // namespace

std::shared_ptr<WsConnection> DialWebSocket(const core::Context& ctx, const Dialer& dialer, const std::string& url) {
  URL u = ParseURL(url);
  auto conn = std::make_shared<BeastConn>(dialer);
  // On a failed dial the connection is destroyed here: its destructor shuts it down and joins the thread.
  conn->Dial(ctx, u);
  return conn;
}

}  // namespace velmora
