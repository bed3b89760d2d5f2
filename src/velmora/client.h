// Client: the one connection of the program to the Velmora middleware, shared
// by every caller and safe for concurrent use. It connects lazily (directly or
// through a proxy, over TLS), logs in with the API key (auth.login_ex), sends
// JSON-RPC calls with time-outs (one re-send after a frame that could not be
// written, or one re-login after ENOTAUTHENTICATED), and caches the middleware
// version per login. It owns its connections and their I/O threads. The API
// key never appears in an error or a log line: everything the middleware says
// is scrubbed, and parameters are redacted before they are shown.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/json.h"
#include "redact/literals.h"
#include "velmora/caller.h"
#include "velmora/endpoint.h"
#include "velmora/errors.h"
#include "velmora/proxy.h"
#include "velmora/tls.h"
#include "velmora/version.h"
#include "velmora/wsconn.h"

namespace velmora {

struct RPCResponse;

// The seams of a Client; the defaults are the real ones.
struct ClientOptions {
  DialFunc dial;  // empty: DialWebSocket
  EnvLookup env;  // empty: the process environment (proxy variables)
  core::Duration pingInterval = std::chrono::seconds(30);
  core::Duration pongWait = std::chrono::seconds(75);
};

class Client : public Caller {
 public:
  // Throws core::Error for an empty endpoint, key or user; touches no network.
  static std::unique_ptr<Client> NewClientWithOptions(std::string endpoint, std::string apiKey, TLSConfig tlsConfig,
                                                      std::string apiUser, std::string proxy,
                                                      ClientOptions options = {});
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Throws EndpointError for an unusable appliance address.
  void ValidateEndpoint();
  // Throws EndpointError, or the proxy error as it is.
  void ValidateProxy();

  // A fresh login (the live connection is kept, a missing one is made),
  // without connection-failure logging.
  void Authenticate(const core::Context& ctx);
  uint64_t SessionGeneration(const core::Context& ctx) override;
  // The reply's result exactly as received; throws APICallError for a
  // refused call, ConnectError, EndpointError, or the transport's error.
  std::string Call(const core::Context& ctx, const std::string& method, const core::Json& params) override;
  std::string CallWithTimeout(const core::Context& ctx, core::Duration timeout, const std::string& method,
                              const core::Json& params) override;
  // Forgets the live login and closes the current socket; the next call
  // connects and logs in again. Never blocks.
  void Close();

  // The version of the current login generation (fetching system.info once
  // per generation); throws UnsupportedVersionError for one that cannot be
  // read or parsed, or the call's error behind "failed to read ...".
  Version ServerVersion(const core::Context& ctx);
  // Without a version ever stored: nothing is called and loaded is false.
  VersionState SessionVersion(const core::Context& ctx);
  // The last stored entry, of whatever generation; no network access.
  VersionState CachedServerVersion() override;
  void HoldSecrets(const std::string& owner, const std::vector<std::string>& secrets) override;
  void ReleaseSecrets(const std::string& owner) override;
  // Throws the error of ServerVersion, or UnsupportedVersionError below 25.10.
  void RequireSupportedVersion(const core::Context& ctx);

  static bool DebugLogging();
  static void SetDebugLogging(bool on);
  // The JSON redaction of every debug log line that carries JSON.
  static std::string RedactJSONForLog(std::string_view json);

 private:
  struct Conn;
  struct Reply;
  struct PendingCall {
    const Conn* conn;
    std::shared_ptr<Reply> reply;
  };
  using Session = std::pair<std::shared_ptr<Conn>, uint64_t>;

  Client(std::string endpoint, std::string apiKey, TLSConfig tlsConfig, std::string apiUser, std::string proxy,
         ClientOptions options);

  URL endpointURL();
  Session session(const core::Context& ctx, bool fresh, bool quiet);
  std::optional<Session> authedSession();
  void forgetSession(const std::shared_ptr<Conn>& conn, uint64_t generation);
  void login(const core::Context& ctx, const std::shared_ptr<Conn>& conn);
  void connect(const core::Context& ctx);
  std::shared_ptr<WsConnection> safeDial(const core::Context& ctx, const Dialer& dialer, const std::string& url);
  RPCResponse roundTrip(const core::Context& ctx, const std::shared_ptr<Conn>& conn, const std::string& method,
                        const core::Json& params, core::Duration timeout);
  std::optional<core::Error> onMessage(const Conn* conn, std::string message);
  void dropConn(Conn* conn, const core::Error& err);
  void failPending(const Conn* conn, const core::Error& err);
  std::shared_ptr<Reply> takeOnlyPending(const Conn* conn);
  bool removePending(const std::string& key);
  // text without the API key and the held secrets, then the free-text redaction.
  std::string scrub(std::string_view text) const;
  // The held secrets' matcher; null while none are held.
  std::shared_ptr<const redact::Literals> heldSecrets() const;
  std::optional<VersionState> cachedVersion(uint64_t generation);
  void storeVersion(uint64_t generation, const Version& version, const core::ErrorPtr& err);

  const std::string endpoint_;
  const std::string apiKey_;
  const redact::Literals keyLiterals_;  // every echo form of apiKey_
  const std::string apiUser_;
  const std::string proxy_;
  const TLSConfig tlsConfig_;
  const DialFunc dial_;
  const EnvLookup env_;
  const core::Duration pingInterval_;
  const core::Duration pongWait_;
  std::once_flag legacyWarning_;

  // Lock order: versionFetchMu_ before authMu_ before connMu_; pendingMu_,
  // writeMu_, versionMu_ and heldMu_ are taken last and alone (never while
  // taking another Client lock). Connection I/O threads take only pendingMu_
  // and heldMu_.
  std::mutex authMu_;                 // serialises connecting and logging in (the slow path of session)
  std::mutex connMu_;                 // guards conn_, authedConn_, authGen_, conns_, connSerial_; held through a dial
  std::shared_ptr<Conn> conn_;        // the current connection; one whose I/O has ended counts as none
  std::shared_ptr<Conn> authedConn_;  // the connection of the live login
  uint64_t authGen_ = 0;              // the login generation
  std::vector<std::shared_ptr<Conn>> conns_;    // every connection whose I/O thread may still run
  std::mutex writeMu_;                          // one request frame written at a time
  std::mutex pendingMu_;                        // guards pending_
  std::map<std::string, PendingCall> pending_;  // calls waiting for a reply, by request id
  std::atomic<uint64_t> requestID_{0};          // the last request id handed out

  mutable std::mutex heldMu_;                             // guards held_ and heldLiterals_
  std::map<std::string, std::vector<std::string>> held_;  // secrets held, by owner
  std::shared_ptr<const redact::Literals> heldLiterals_;  // all of held_; null when empty

  std::mutex versionFetchMu_;  // one system.info fetch at a time
  std::mutex versionMu_;       // guards the four fields below
  bool versionLoaded_ = false;
  uint64_t versionGen_ = 0;
  Version nasVersion_;
  core::ErrorPtr versionErr_;
};

}  // namespace velmora
