// The WebSocket connection under the Client: dialing (direct, or through one
// HTTP CONNECT or SOCKS5 proxy, then TLS and the opening handshake, all
// within one time limit) and a live connection that runs its own I/O thread:
// the read chain with a size limit, a keepalive ping, a read deadline renewed
// by every message and pong, and one text write at a time. Events reach the
// owner on that I/O thread, which never waits for the owner's locks beyond
// short critical sections. WsConnection is the seam: tests may dial fakes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/core/context.h"
#include "internal/core/errors.h"
#include "velmora/tls.h"
#include "velmora/tunnel.h"

namespace velmora {

struct DialProxy {
  std::string scheme;  // "http" or "socks5" (host names are passed to the proxy)
  std::string host;    // without brackets
  uint16_t port = 0;
  std::optional<ProxyCredentials> credentials;
};

struct Dialer {
  core::Duration handshakeTimeout = std::chrono::seconds(10);  // the whole dial
  TLSConfig tls;
  size_t readBufferSize = 65536;
  size_t writeBufferSize = 65536;
  std::optional<DialProxy> proxy;
};

struct ConnSettings {
  core::Duration pingInterval = std::chrono::seconds(30);
  core::Duration pingWriteTimeout = std::chrono::seconds(10);
  core::Duration pongWait = std::chrono::seconds(75);
  size_t readLimit = 10485760;
};

struct ConnEvents {
  // Each message read. Returning an error ends the connection with it.
  std::function<std::optional<core::Error>(std::string message)> message;
  // Once, when reading has stopped: the read error, or the error that
  // message returned (byHandler true). The socket is closed by then.
  std::function<void(const core::Error& err, bool byHandler)> end;
};

class WsConnection {
 public:
  virtual ~WsConnection() = default;  // closes the socket and waits for the I/O thread
  // Starts reading, the keepalive and the read deadline; call once.
  virtual void Start(const ConnSettings& settings, ConnEvents events) = 0;
  // Writes one text message and waits until it is written; throws
  // core::Error when it cannot be. One write at a time per connection.
  virtual void WriteText(std::string message) = 0;
  // Closes the socket without a closing handshake; never blocks; idempotent.
  virtual void Close() = 0;
};

// The opening handshake was answered with an HTTP status other than 101.
class HandshakeError : public core::ErrorBase<HandshakeError> {
 public:
  HandshakeError(std::string message, int status) : ErrorBase(std::move(message)), status_(status) {}
  int Status() const { return status_; }

 private:
  int status_;
};

// The network connection to the first hop (the appliance or the proxy)
// could not be made: its name did not resolve or nothing accepted it.
class NetDialError : public core::ErrorBase<NetDialError> {
 public:
  using ErrorBase::ErrorBase;
};

// The peer ended the connection with a close frame.
class CloseFrameError : public core::ErrorBase<CloseFrameError> {
 public:
  CloseFrameError(std::string message, int code) : ErrorBase(std::move(message)), code_(code) {}
  int Code() const { return code_; }

 private:
  int code_;
};

// A message over the read limit (the connection is closed with 1009).
class ReadLimitError : public core::ErrorBase<ReadLimitError> {
 public:
  using ErrorBase::ErrorBase;
};

// Dials url (wss://host[:port]/path[?query]); throws core::Error (one of the
// types above, CertificateNameError, or a plain Error) on failure.
using DialFunc = std::function<std::shared_ptr<WsConnection>(const core::Context& ctx, const Dialer& dialer,
                                                             const std::string& url)>;
std::shared_ptr<WsConnection> DialWebSocket(const core::Context& ctx, const Dialer& dialer, const std::string& url);

}  // namespace velmora
