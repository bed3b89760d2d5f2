// The client against the simulated appliance over real TLS.
#include "velmora/client.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "sim/appliance.h"
#include "test_support.h"
#include "velmora/rpc.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using core::Json;
using testing::ErrorOf;
using testing::LogCapture;
using testing::WaitUntil;

// The same text is written out in the expected login frame, in the search strings of showsASecret
// and, upper-cased, in an echoed reply; all of them must change together.
const std::string kKey = "sim-key-0123456789";

// Each test starts its own simulated appliance on a local port and talks to it through real
// connections, then checks three views of the same exchange: what the caller got, what the
// appliance received and what was logged.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { sim_.Start(); }

  std::string url(const std::string& path = "/api/current") {
    return "wss://localhost:" + std::to_string(sim_.Port()) + path;
  }

  std::unique_ptr<Client> newClient(ClientOptions options = {}, std::string endpoint = "",
                                    std::optional<TLSConfig> tls = std::nullopt) {
    // An empty lookup replaces a missing one, so proxy variables set on the machine running the
    // tests do not change how the client connects.
    if (!options.env) options.env = [](const std::string&) { return std::string(); };
    // Unless a test passes its own settings, certificates are verified against the appliance's own
    // CA file, so the ordinary path includes full verification.
    return Client::NewClientWithOptions(endpoint.empty() ? url() : endpoint, kKey,
                                        tls ? *tls : NewTLSConfig(false, sim_.CaFile()), "admin", "", options);
  }

  size_t count(const std::string& method) { return sim_.RequestsFor(method).size(); }

  // Waits until the appliance has received n requests for method.
  void awaitRequests(const std::string& method, size_t n = 1) {
    // ASSERT_TRUE leaves only this helper, not the test that called it; the failure is still
    // recorded.
    ASSERT_TRUE(WaitUntil([&] { return count(method) >= n; })) << method;
  }

  // Members are destroyed in reverse order, so the log capture outlives the appliance declared
  // after it.
  LogCapture logs_;
  sim::Appliance sim_;
  core::Context bg_;
};

TEST_F(ClientTest, ConcurrentFirstCallsShareOneConnectionAndLogin) {
  auto client = newClient();
  std::vector<std::thread> threads;
  // Each thread writes only its own element and the results are read after the joins, so no lock
  // is needed.
  std::vector<std::string> results(8);
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = client->Call(bg_, "core.ping", Json::array()); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "\"pong\"");
  EXPECT_EQ(sim_.ConnectionCount(), 1);
  EXPECT_EQ(count("auth.login_ex"), 1u);
  EXPECT_EQ(client->SessionGeneration(bg_), 1u);
  // A set, because the order in which the eight calls get their ids is not fixed. One login plus
  // eight calls gives exactly the ids 1 to 9, without gaps or repeats.
  std::set<std::string> ids;
  for (const auto& r : sim_.Requests()) ids.insert(r.id);
  EXPECT_EQ(ids, (std::set<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9"}));
  // The login must hold the first id: no waiting call may be sent before the session is
  // authenticated.
  EXPECT_EQ(sim_.RequestsFor("auth.login_ex")[0].id, "1");
  EXPECT_EQ(logs_.Count("Velmora middleware authentication successful"), 1);
}

TEST_F(ClientTest, IdsGoOnAcrossReconnectsAndCloseForcesANewLogin) {
  auto client = newClient();
  EXPECT_EQ(client->Call(bg_, "core.ping", Json::array()), "\"pong\"");
  client->Close();
  EXPECT_EQ(client->Call(bg_, "core.ping", Json::array()), "\"pong\"");
  std::vector<std::string> ids;
  for (const auto& r : sim_.Requests()) ids.push_back(r.id + " " + r.method);
  // The counter belongs to the client, not to the connection. Starting again at 1 after a
  // reconnect would let two requests of one client share an id.
  EXPECT_EQ(ids, (std::vector<std::string>{"1 auth.login_ex", "2 core.ping", "3 auth.login_ex", "4 core.ping"}));
  EXPECT_EQ(sim_.ConnectionCount(), 2);
  // The generation counts successful logins, so anything cached for generation 1 is recognisably
  // out of date.
  EXPECT_EQ(client->SessionGeneration(bg_), 2u);
}

TEST_F(ClientTest, LoginFrameCarriesTheKeyButNoLogLineDoes) {
  Client::SetDebugLogging(true);
  auto client = newClient();
  client->Authenticate(bg_);
  // The key sits under the neutral name "extra", so it can be masked only by recognising its
  // value, not by its field name.
  client->Call(bg_, "pool.query", Json::array({Json::array(), Json{{"extra", kKey}}}));
  Client::SetDebugLogging(false);
  auto login = sim_.RequestsFor("auth.login_ex");
  ASSERT_EQ(login.size(), 1u);
  // Compared byte for byte, including the order of the members: jsonrpc, id, method, params.
  EXPECT_EQ(login[0].raw,
            R"({"jsonrpc":"2.0","id":1,"method":"auth.login_ex","params":[{"api_key":"sim-key-0123456789",)"
            R"("mechanism":"API_KEY_PLAIN","username":"admin"}]})");
  // For the login the whole parameter list is replaced by one marker, so not even the user name is
  // logged. In other requests only the secret values are masked.
  EXPECT_TRUE(
      logs_.Contains(R"(Sending request: {"jsonrpc":"2.0","id":1,"method":"auth.login_ex","params":["[REDACTED]"]})"))
      << logs_.All();
  EXPECT_TRUE(logs_.Contains(R"("params":[[],{"extra":"[REDACTED]"}])")) << logs_.All();
  EXPECT_FALSE(logs_.Contains(kKey)) << logs_.All();
}

// Whether text shows the secret (\u00dcn\u00efcode-pass-42) or the key in a form a reader can
// take in: raw in any case, or with its non-ASCII letters escaped.
bool showsASecret(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* needle : {"code-pass-42", "\\u00dc", "\\u00ef", "sim-key-0123456789", "0123456789"}) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

TEST_F(ClientTest, EchoedSecretsReachNeitherTheLogNorAResult) {
  // The literal is split because a hex escape takes every hex digit that follows: \xaf directly
  // before "code" would also take in the c. The upper-case form below is split for the same
  // reason.
  const std::string secret =
      "\xc3\x9cn\xc3\xaf"
      "code-pass-42";
  // How an appliance may quote a secret back: as it is, upper-cased, escaped
  // as a Python middleware writes JSON, quoted inside JSON, fully escaped.
  const std::vector<std::string> forms = {
      secret,
      "\xc3\x9cN\xc3\x8f"
      "CODE-PASS-42",
      R"(\u00dcn\u00efcode-pass-42)",
      R"({"passphrase": "\u00DCn\u00EFcode-pass-42"})",
      R"(\u00dc\u006e\u00ef\u0063\u006f\u0064\u0065\u002d\u0070\u0061\u0073\u0073\u002d\u0034\u0032)",
      "\"" + secret + "\\\\",
  };
  Client::SetDebugLogging(true);
  auto client = newClient();
  for (size_t i = 0; i < forms.size(); ++i) {
    SCOPED_TRACE(forms[i]);
    const std::string method = "echo.error" + std::to_string(i);
    // The form is copied into the handler, which stays registered with the appliance after this
    // round of the loop.
    sim_.SetHandler(method, [form = forms[i]](const Json&, uint64_t) -> Json {
      // The secret is echoed in both the message and the details, because both end up in the text
      // of the client's error.
      throw sim::MiddlewareError("EINVAL", "bad passphrase " + form, 22, Json{{"sent", form}});
    });
    // The value is sent under the name passphrase, which marks it as a secret for this request.
    // The echoes must then be recognised by value, in whichever form they return.
    std::string err = ErrorOf([&] { client->Call(bg_, method, Json::array({{{"passphrase", secret}}})); });
    EXPECT_FALSE(showsASecret(err)) << err;
    // The marker has to be present; otherwise a reply whose text was simply dropped would pass as
    // well.
    EXPECT_NE(err.find("[REDACTED]"), std::string::npos) << err;
  }
  // The API key echoed in a successful reply, as it is and upper-cased.
  sim_.SetHandler("echo.key", [](const Json&, uint64_t) -> Json {
    return Json{{"seen", kKey}, {"again", "SIM-KEY-0123456789"}};
  });
  std::string result = client->Call(bg_, "echo.key", Json::array());
  Client::SetDebugLogging(false);
  // The API key is masked even in a successful result handed to the caller, and in either case of
  // letters.
  EXPECT_EQ(result, R"({"seen":"[REDACTED]","again":"[REDACTED]"})");
  for (const std::string& line : logs_.Lines()) EXPECT_FALSE(showsASecret(line)) << line;
  // Shows that reply lines were logged at all; with an empty log the loop above would pass without
  // checking anything.
  EXPECT_TRUE(logs_.Contains("Received response:")) << logs_.All();
}

TEST_F(ClientTest, RefusedLoginNamesTheUserSetting) {
  sim_.SetRefuseLogin(true);
  auto client = newClient();
  EXPECT_EQ(ErrorOf([&] { client->Authenticate(bg_); }),
            "authentication failed: response_type=AUTH_ERR (check that --api-user / VELMORA_API_USER names the user "
            "that owns the API key)");
  sim_.SetRefuseLogin(false);
  // A refusal is not remembered: the next call logs in again on the same connection and goes
  // through.
  EXPECT_EQ(client->Call(bg_, "core.ping", Json::array()), "\"pong\"");
  EXPECT_EQ(sim_.ConnectionCount(), 1);  // a refused login keeps the connection
}

TEST_F(ClientTest, AuthenticateLogsInAgainOnTheLiveConnection) {
  auto client = newClient();
  client->Authenticate(bg_);
  EXPECT_EQ(client->SessionGeneration(bg_), 1u);
  // An explicit Authenticate sends a login even when the session is already valid, whereas Call
  // logs in only when it has to. The new login starts a new generation without a new connection.
  client->Authenticate(bg_);
  EXPECT_EQ(client->SessionGeneration(bg_), 2u);
  EXPECT_EQ(sim_.ConnectionCount(), 1);
  EXPECT_EQ(count("auth.login_ex"), 2u);
  EXPECT_FALSE(logs_.Contains("Connection failed"));
}

TEST_F(ClientTest, NotAuthenticatedLeadsToOneReloginAndOneResend) {
  auto client = newClient();
  client->Authenticate(bg_);
  // The first core.ping is answered with "not authenticated", so it was not executed and may be
  // sent again. The counts of two show one extra login and one re-send.
  sim_.FailNotAuthenticatedOnce("core.ping");
  EXPECT_EQ(client->Call(bg_, "core.ping", Json::array()), "\"pong\"");
  EXPECT_EQ(count("core.ping"), 2u);
  EXPECT_EQ(count("auth.login_ex"), 2u);
  EXPECT_EQ(client->SessionGeneration(bg_), 2u);
  EXPECT_TRUE(logs_.Contains("Session not authenticated; logging in again and retrying core.ping"));

  // This method is refused each time, which would loop without a limit. The client makes one login
  // and one re-send, then passes the error on: logins rise from 2 to 3 and the method is seen
  // twice.
  sim_.SetHandler("always.unauthenticated", [](const Json&, uint64_t) -> Json {
    throw sim::MiddlewareError("ENOTAUTHENTICATED", "Not authenticated", 13);
  });
  std::string err = ErrorOf([&] { client->Call(bg_, "always.unauthenticated", Json::array()); });
  EXPECT_EQ(err,
            "API error: [ENOTAUTHENTICATED] Not authenticated (code 13)\n\nRequest:\n  Method: always.unauthenticated");
  EXPECT_EQ(count("always.unauthenticated"), 2u);
  EXPECT_EQ(count("auth.login_ex"), 3u);
}

TEST_F(ClientTest, ErrorRepliesBecomeAPICallErrors) {
  sim_.SetHandler("pool.dataset.query", [](const Json&, uint64_t) -> Json {
    throw sim::MiddlewareError("ENOENT", "tank/x does not exist", 2, Json{{"field", "name"}});
  });
  auto client = newClient();
  try {
    client->Call(bg_, "pool.dataset.query", Json::array({Json::array({Json::array({"id", "=", "tank/x"})})}));
    FAIL() << "no error";
  } catch (const APICallError& e) {
    EXPECT_EQ(e.Message(), "[ENOENT] tank/x does not exist");
    EXPECT_EQ(e.Code(), 2);
    // The server's traceback is available through Trace() but is left out of what(), as the exact
    // comparison below shows.
    EXPECT_NE(e.Trace().find("Traceback"), std::string::npos);
    EXPECT_EQ(std::string(e.what()),
              "API error: [ENOENT] tank/x does not exist (code 2)\n\nRequest:\n  Method: pool.dataset.query\n"
              "  Params: [\n    [\n      [\n        \"id\",\n        \"=\",\n        \"tank/x\"\n      ]\n    ]\n  ]\n"
              "\nDetails: {\n  \"field\": \"name\"\n}");
  }
  // With an empty parameter list the Params section is omitted, and without extra data the Details
  // section is too.
  EXPECT_EQ(ErrorOf([&] { client->Call(bg_, "no.such.method", Json::array()); }),
            "API error: Method \"no.such.method\" not found (code -32601)\n\nRequest:\n  Method: no.such.method");
}

TEST_F(ClientTest, ConnectionLostWhileWaitingFailsTheCallOnly) {
  auto client = newClient();
  client->Authenticate(bg_);
  // The request is received before the connection drops, so it may have been executed. The call
  // therefore fails, unlike a frame that could not be written, which is sent again.
  sim_.DropConnectionAfter(1);
  std::string err = ErrorOf([&] { client->Call(bg_, "core.ping", Json::array()); });
  // Only the beginning is compared, leaving the wording of the transport error open.
  EXPECT_EQ(err.rfind("failed to read response: ", 0), 0u) << err;
  EXPECT_EQ(count("core.ping"), 1u);  // not re-sent
  EXPECT_EQ(client->Call(bg_, "core.ping", Json::array()), "\"pong\"");
  EXPECT_EQ(sim_.ConnectionCount(), 2);
  // The loss costs one call. The next one connects and logs in by itself, which raises the
  // generation to 2.
  EXPECT_EQ(client->SessionGeneration(bg_), 2u);
}

TEST_F(ClientTest, CloseCode1009FailsEveryPendingCall) {
  sim_.SetMethodDelay("slow", 500ms);
  sim_.SetHandler("slow", [](const Json&, uint64_t) -> Json { return "late"; });
  auto client = newClient();
  client->Authenticate(bg_);
  std::string slowErr;
  std::thread slow([&] { slowErr = ErrorOf([&] { client->Call(bg_, "slow", Json::array()); }); });
  // Without this wait the close could arrive before the slow call is pending, and the test would
  // no longer cover two waiting calls.
  awaitRequests("slow");
  sim_.CloseWithCode1009OnNext();
  std::string err = ErrorOf([&] { client->Call(bg_, "core.ping", Json::array()); });
  // The thread writes slowErr, so it must be joined before the text is read.
  slow.join();
  const std::string want =
      "Velmora closed the connection because a request was too large for its API (limit 64 KiB per message); the "
      "oversized request was not executed. Reduce the size of the input and try again; the connection is "
      "re-established on the next request (websocket: close 1009 (message too big))";
  EXPECT_EQ(err, want);
  // A close frame names no request, so the client cannot tell which one was too large and gives
  // every waiting call the same explanation.
  EXPECT_EQ(slowErr, want);
  EXPECT_EQ(client->Call(bg_, "core.ping", Json::array()), "\"pong\"");
}

TEST_F(ClientTest, OversizedReplyEndsTheConnectionForEveryPendingCall) {
  // The delay only has to outlast the oversized reply, so that the slow call is still waiting when
  // the connection ends.
  sim_.SetMethodDelay("slow", 1000ms);
  sim_.SetHandler("slow", [](const Json&, uint64_t) -> Json { return "late"; });
  sim_.SetHandler("big", [](const Json&, uint64_t) -> Json { return "x"; });
  sim_.SendOversizeReplyFor("big");
  auto client = newClient();
  client->Authenticate(bg_);
  std::string slowErr;
  std::thread slow([&] { slowErr = ErrorOf([&] { client->Call(bg_, "slow", Json::array()); }); });
  awaitRequests("slow");
  std::string err = ErrorOf([&] { client->Call(bg_, "big", Json::array()); });
  slow.join();
  const std::string want =
      "the Velmora response was larger than 10 MiB; narrow the query with filters or a limit and try again. The "
      "connection is re-established on the next request (websocket: read limit exceeded)";
  EXPECT_EQ(err, want);
  // The rest of an oversized message is not read, so the stream cannot be used further and the
  // slow call is lost along with the one that caused it.
  EXPECT_EQ(slowErr, want);
  EXPECT_EQ(client->Call(bg_, "core.ping", Json::array()), "\"pong\"");
  EXPECT_EQ(sim_.ConnectionCount(), 2);
}

TEST_F(ClientTest, FrameHeaderOverTheLimitIsRefusedWithoutItsPayload) {
  sim_.SetHandler("big", [](const Json&, uint64_t) -> Json { return "x"; });
  sim_.SendOversizeHeaderFor("big");
  auto client = newClient();
  // The announced length is enough for the refusal. The client does not wait for the payload,
  // which would otherwise leave this call hanging until a timeout.
  EXPECT_EQ(ErrorOf([&] { client->Call(bg_, "big", Json::array()); }),
            "the Velmora response was larger than 10 MiB; narrow the query with filters or a limit and try again. The "
            "connection is re-established on the next request (websocket: read limit exceeded)");
  EXPECT_EQ(client->Call(bg_, "core.ping", Json::array()), "\"pong\"");
}

TEST_F(ClientTest, RefusedHandshakeNamesTheEndpoint) {
  // With the standard path a 404 is taken as a sign of a release without this endpoint, so the
  // hint names the required release. With another path, as in the second half, the hint concerns
  // the path first.
  sim_.SetHandshakeStatus(404);
  auto client = newClient();
  try {
    client->Authenticate(bg_);
    FAIL() << "connected";
  } catch (const ConnectError& e) {
    // The handshake failed before any login could be sent, in contrast to a connection lost during
    // the login.
    EXPECT_FALSE(e.LoginAttempted());
    EXPECT_EQ(std::string(e.what()), "connection failed: websocket: bad handshake (HTTP 404) (HTTP 404 for " + url() +
                                         ": Velmora 25.10 or later required)");
  }
  EXPECT_FALSE(logs_.Contains("Connection failed:"));  // Authenticate is quiet
  // The forced status is removed, so the second 404 is the appliance's own answer to the path
  // /rpc.
  sim_.SetHandshakeStatus(0);

  auto rpc = newClient({}, url("/rpc"));
  EXPECT_EQ(ErrorOf([&] { rpc->Call(bg_, "core.ping", Json::array()); }),
            "connection failed: websocket: bad handshake (HTTP 404) (HTTP 404 for " + url("/rpc") +
                ": check the path; the JSON-RPC endpoint is /api/current, and Velmora 25.10 or later is required)");
  EXPECT_TRUE(logs_.Contains("Connection failed: websocket: bad handshake (HTTP 404) (HTTP 404 for " + url("/rpc")));
}

TEST_F(ClientTest, CertificateProblemsGetTheirHints) {
  // Verification is on but no CA file is given, so the certificate of the appliance has no known
  // issuer.
  auto untrusting = newClient({}, "", NewTLSConfig(false, ""));
  EXPECT_EQ(ErrorOf([&] { untrusting->Authenticate(bg_); }),
            "connection failed: tls: failed to verify certificate: self-signed certificate (Velmora uses a "
            "self-signed certificate by default: pass --tls-ca <cert.pem> to trust it, or --insecure to disable "
            "verification at the cost of man-in-the-middle protection)");

  sim::Options other;
  // The CA of this appliance is passed to the client, so the chain verifies and only the name
  // check can fail. The hint must differ from the one above, as --tls-ca would not help here.
  other.dnsNames = {"other.example"};
  sim::Appliance misnamed(other);
  misnamed.Start();
  auto mismatch = Client::NewClientWithOptions("localhost:" + std::to_string(misnamed.Port()), kKey,
                                               NewTLSConfig(false, misnamed.CaFile()), "admin", "",
                                               ClientOptions{{}, [](const std::string&) { return std::string(); }});
  EXPECT_EQ(ErrorOf([&] { mismatch->Authenticate(bg_); }),
            "connection failed: tls: failed to verify certificate: the certificate is not valid for localhost (the "
            "Velmora certificate is not valid for localhost: connect using a host name listed in the certificate, or "
            "install a Velmora certificate whose subject alternative names include localhost; --tls-ca cannot fix a "
            "name mismatch, and --insecure (which disables verification at the cost of man-in-the-middle protection) "
            "is the last resort)");
  // With verification off, neither the wrong name nor the nonexistent CA path prevents the
  // connection.
  auto insecure = Client::NewClientWithOptions("localhost:" + std::to_string(misnamed.Port()), kKey,
                                               NewTLSConfig(true, "/nonexistent"), "admin", "",
                                               ClientOptions{{}, [](const std::string&) { return std::string(); }});
  EXPECT_EQ(insecure->Call(bg_, "core.ping", Json::array()), "\"pong\"");
}

TEST_F(ClientTest, RequestSizeLimitIsCheckedBeforeSending) {
  auto client = newClient();
  client->Authenticate(bg_);  // id 1
  // Measures the frame with an empty string in it. Each 'a' then adds exactly one byte, since it
  // needs no escaping, so the fill brings the frame to the limit itself.
  std::string base = encodeRequest(2, "core.ping", Json::array({""}));
  std::string fill(kMaxRequestBytes - base.size(), 'a');
  // Guards the arithmetic: if the frame's layout changed, this line would fail rather than the
  // limit being tested at the wrong size.
  ASSERT_EQ(encodeRequest(2, "core.ping", Json::array({fill})).size(), kMaxRequestBytes);
  EXPECT_EQ(client->Call(bg_, "core.ping", Json::array({fill})), "\"pong\"");
  // The next id is 3, still one digit, so this frame is exactly one byte over. At one decimal
  // 65537 bytes are shown as 64.0 KiB, which is why the message states the limit as well.
  EXPECT_EQ(ErrorOf([&] { client->Call(bg_, "core.ping", Json::array({fill + "a"})); }),
            "request too large for the Velmora API: the core.ping request is 64.0 KiB, over the 64 KiB limit for a "
            "single API message; nothing was sent to Velmora and nothing was executed. Reduce the size of the input "
            "and try again");
  EXPECT_EQ(count("core.ping"), 1u);
  EXPECT_EQ(client->Call(bg_, "core.ping", Json::array()), "\"pong\"");
  // Refusing the request locally keeps the session. Had it been sent, the appliance would have
  // closed the connection, as in the test of close code 1009.
  EXPECT_EQ(sim_.ConnectionCount(), 1);
}

TEST_F(ClientTest, TimedOutCallKeepsTheConnectionAndItsLateReplyIsLogged) {
  sim_.SetMethodDelay("slow", 300ms);
  sim_.SetHandler("slow", [](const Json&, uint64_t) -> Json { return "late"; });
  auto client = newClient();
  client->Authenticate(bg_);
  // The 20ms limit lies well below the 300ms delay, so the reply is certain to come after the call
  // has been given up.
  EXPECT_EQ(ErrorOf([&] { client->CallWithTimeout(bg_, 20ms, "slow", Json::array()); }),
            "request timed out after 20ms (method: slow)");
  // The late reply arrives on its own time, so the test waits for the line. The login had id 1 and
  // the slow call id 2, which is no longer pending when its answer comes.
  EXPECT_TRUE(logs_.WaitFor("Warning: received response for unknown request ID 2 (may have timed out)"));
  EXPECT_EQ(client->Call(bg_, "core.ping", Json::array()), "\"pong\"");
  EXPECT_EQ(sim_.ConnectionCount(), 1);
}

TEST_F(ClientTest, CancelledContextEndsTheWaitOrSendsNothing) {
  sim_.SetMethodDelay("slow", 2000ms);
  sim_.SetHandler("slow", [](const Json&, uint64_t) -> Json { return "late"; });
  auto client = newClient();
  client->Authenticate(bg_);
  core::Context ctx = bg_.WithCancel();
  // Cancels only once the appliance holds the request, so the first call is interrupted while
  // waiting for its reply and not before sending.
  std::thread canceller([&] {
    awaitRequests("slow");
    ctx.Cancel();
  });
  EXPECT_EQ(ErrorOf([&] { client->Call(ctx, "slow", Json::array()); }),
            "request cancelled (method: slow): context canceled");
  canceller.join();
  // The context is already cancelled here. The call ends before anything is written, so the
  // message is the bare context error and the appliance sees no request.
  EXPECT_EQ(ErrorOf([&] { client->Call(ctx, "core.ping", Json::array()); }), "context canceled");
  EXPECT_EQ(count("core.ping"), 0u);
}

TEST_F(ClientTest, ErrorWithoutIdReachesOnlyALonePendingCall) {
  auto client = newClient();
  client->Authenticate(bg_);
  // At this point core.ping is the only pending call, so the error is given to it.
  sim_.SendErrorWithoutIdOnNext();
  EXPECT_EQ(ErrorOf([&] { client->Call(bg_, "core.ping", Json::array()); }),
            "API error without a request id: [EFAULT] Request could not be processed (code -32001)");
  EXPECT_TRUE(logs_.Contains("Received API error without a request id: [EFAULT] Request could not be processed"));

  sim_.SetMethodDelay("slow", 300ms);
  sim_.SetHandler("slow", [](const Json&, uint64_t) -> Json { return "late"; });
  std::string slowResult;
  std::thread slow([&] { slowResult = client->Call(bg_, "slow", Json::array()); });
  // Makes sure two calls are pending when the error arrives. It could then belong to either, so
  // neither is failed: core.ping runs into its own limit and the slow call still gets its result.
  awaitRequests("slow");
  sim_.SendErrorWithoutIdOnNext();
  EXPECT_EQ(ErrorOf([&] { client->CallWithTimeout(bg_, 100ms, "core.ping", Json::array()); }),
            "request timed out after 100ms (method: core.ping)");
  slow.join();
  EXPECT_EQ(slowResult, "\"late\"");
}

TEST_F(ClientTest, SilentApplianceIsGivenUpAfterThePongWait) {
  ClientOptions options;
  // Several pings fit into one wait of 150ms, so a single late pong does not end the connection,
  // while complete silence does.
  options.pingInterval = 20ms;
  options.pongWait = 150ms;
  auto client = newClient(options);
  client->Authenticate(bg_);
  sim_.SetSilent(true);
  EXPECT_EQ(ErrorOf([&] { client->Call(bg_, "core.ping", Json::array()); }),
            "failed to read response: read: i/o timeout (no frame or pong for 150ms)");
  // The appliance must answer again before the next call, which opens a second connection and logs
  // in anew.
  sim_.SetSilent(false);
  EXPECT_EQ(client->Call(bg_, "core.ping", Json::array()), "\"pong\"");
  EXPECT_EQ(sim_.ConnectionCount(), 2);
}

TEST_F(ClientTest, KeepaliveHoldsAnIdleConnectionOpen) {
  ClientOptions options;
  // About ten pings fall within each 100ms read deadline. Without the pongs the idle connection
  // would end at the first deadline and the count below would be 2.
  options.pingInterval = 10ms;
  options.pongWait = 100ms;
  auto client = newClient(options);
  client->Authenticate(bg_);
  std::this_thread::sleep_for(500ms);  // five read deadlines, each renewed by pongs
  EXPECT_EQ(client->Call(bg_, "core.ping", Json::array()), "\"pong\"");
  EXPECT_EQ(sim_.ConnectionCount(), 1);
}

TEST_F(ClientTest, ManyCallersThroughReconnects) {
  // Returns the parameters unchanged. Each call sends its own pair of thread and index, so a reply
  // handed to the wrong caller would show up as a wrong pair.
  sim_.SetHandler("echo", [](const Json& params, uint64_t) -> Json { return params; });
  auto client = newClient();
  std::atomic<int> ok{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        try {
          std::string r = client->Call(bg_, "echo", Json::array({t, i}));
          EXPECT_EQ(r, "[" + std::to_string(t) + "," + std::to_string(i) + "]");
          ++ok;
        } catch (const core::Error& e) {
          // Three outcomes are accepted: lost while waiting, lost during the login, or not sent
          // even at the second attempt. Any other text, such as a timeout, fails the test.
          std::string m = e.message();
          // A frame may also meet a closing connection twice in a row (the
          // one re-send included): then the call was never sent, and says so.
          EXPECT_TRUE(m.rfind("failed to read response: ", 0) == 0 || m.rfind("authentication failed: ", 0) == 0 ||
                      m.rfind("failed to send request: request not sent: ", 0) == 0)
              << m;
          ++failed;
        }
      }
    });
  }
  std::thread closer([&] {
    for (int i = 0; i < 5; ++i) {
      // The closes are spread over the run, after 50, 100, 150, 200 and 250 finished calls. All
      // five marks lie below the total of 320, so each is reached even if many calls fail.
      WaitUntil([&] { return ok.load() + failed.load() >= 50 * (i + 1); });
      // Rounds 0, 2 and 4 close from the client's side, rounds 1 and 3 from the appliance's, so
      // both ways of losing a connection meet calls in flight.
      if (i % 2 == 0) {
        client->Close();
      } else {
        sim_.CloseAllConnections();
      }
    }
  });
  for (auto& t : threads) t.join();
  closer.join();
  // 8 threads with 40 calls each make 320. Every call must end in a result or an error; none may
  // be lost or counted twice.
  EXPECT_EQ(ok + failed, 320);
  EXPECT_GT(ok.load(), 0);
  EXPECT_EQ(client->Call(bg_, "echo", Json::array({1})), "[1]");
}

TEST_F(ClientTest, VersionIsReadOncePerLoginGeneration) {
  auto client = newClient();
  EXPECT_FALSE(client->SessionVersion(bg_).loaded);
  EXPECT_EQ(count("auth.login_ex"), 0u);  // nothing is asked while no version was ever read

  std::vector<std::thread> threads;
  // Four callers ask at once, and the single system.info request counted below shows that they
  // share one fetch.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { EXPECT_EQ(client->ServerVersion(bg_).String(), "25.10.1"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(count("system.info"), 1u);
  // Answered from the version already read: the total of two system.info requests at the end
  // leaves no room for one here.
  client->RequireSupportedVersion(bg_);

  // The change alone is not noticed. Only a new login makes the cached entry out of date, which is
  // why the client is closed next.
  sim_.SetVersion("Velmora-SCALE-26.04.0-MASTER");
  client->Close();
  VersionState cached = client->CachedServerVersion();
  EXPECT_TRUE(cached.loaded);
  EXPECT_EQ(cached.version.String(), "25.10.1");  // the older entry until the next fetch
  // Once a version has been read, this call does log in again and fetch the new one, unlike the
  // same call at the start of the test.
  VersionState fresh = client->SessionVersion(bg_);
  EXPECT_TRUE(fresh.loaded);
  EXPECT_EQ(fresh.err, nullptr);
  // The numbers are taken from the middle of the text, while String() keeps the text as the
  // appliance sent it.
  EXPECT_EQ(fresh.version.Major, 26);
  EXPECT_EQ(fresh.version.String(), "Velmora-SCALE-26.04.0-MASTER");
  EXPECT_EQ(count("system.info"), 2u);
  EXPECT_EQ(client->CachedServerVersion().version.Minor, 4);
}

TEST_F(ClientTest, UnsupportedVersionsAreRefused) {
  struct Case {
    std::string version;
    std::string want;
  };
  // The major number decides first, so 26.0 passes although its minor number is below 10. A text
  // that cannot be parsed and an empty one are both refused, each with its own message.
  const Case cases[] = {
      {"25.10", ""},
      {"26.0", ""},
      {"25.04.2", "Velmora 25.04.2 is not supported; Velmora 25.10 or later is required"},
      {"unknown",
       "Velmora unknown is not supported: the version could not be parsed; Velmora 25.10 or later is required"},
      {"", "Velmora version could not be read from system.info; Velmora 25.10 or later is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // Set before the client exists, because the release is read once per login and a later change
    // would not be seen.
    sim_.SetVersion(c.version);
    auto client = newClient();
    EXPECT_EQ(ErrorOf([&] { client->RequireSupportedVersion(bg_); }), c.want.empty() ? "no error" : c.want);
    if (c.version == "unknown") {
      size_t before = count("system.info");
      EXPECT_THROW(client->ServerVersion(bg_), UnsupportedVersionError);  // cached for the generation
      EXPECT_EQ(count("system.info"), before);
      // The failure is stored together with the version, so repeated questions get the same
      // refusal without another request.
      EXPECT_NE(client->CachedServerVersion().err, nullptr);
    }
  }
}

TEST_F(ClientTest, LegacyPathIsReplacedWithOneWarningPerClient) {
  auto client = newClient({}, url("/websocket"));
  // Validation, the first connection and the reconnect after Close each deal with the old path,
  // yet the warning may appear only once in the log.
  client->ValidateEndpoint();
  EXPECT_EQ(client->Call(bg_, "core.ping", Json::array()), "\"pong\"");
  client->Close();
  EXPECT_EQ(client->Call(bg_, "core.ping", Json::array()), "\"pong\"");
  EXPECT_EQ(logs_.Count("Warning: /websocket is the legacy protocol (deprecated, planned for removal in Velmora 28); "
                        "using /api/current instead"),
            1);
}

TEST_F(ClientTest, UnreachableProxyIsNamedWithItsSource) {
  sim::Appliance probe;  // find a port nobody listens on: start and stop an appliance
  probe.Start();
  int port = probe.Port();
  probe.Stop();
  // Names under .invalid do not resolve, so a lookup of the target on this side would give a
  // different error. The expected one shows that the proxy is contacted first.
  auto client = Client::NewClientWithOptions("nas.invalid", kKey, NewTLSConfig(true, ""), "admin",
                                             "http://127.0.0.1:" + std::to_string(port),
                                             ClientOptions{{}, [](const std::string&) { return std::string(); }});
  // The message says where the proxy setting came from, here the argument and not an environment
  // variable.
  EXPECT_EQ(ErrorOf([&] { client->Call(bg_, "core.ping", Json::array()); }),
            "connection failed: connecting via proxy http://127.0.0.1:" + std::to_string(port) +
                " from --proxy: proxy unreachable: dial tcp 127.0.0.1:" + std::to_string(port) +
                ": connect: Connection refused");
  EXPECT_TRUE(logs_.Contains("Connecting to wss://nas.invalid:443/api/current via proxy http://127.0.0.1:"));
}

TEST(ClientConstructionTest, RefusesEmptySettings) {
  const ClientOptions noEnv{{}, [](const std::string&) { return std::string(); }};
  // These three settings are refused on construction, before any connection is attempted, and only
  // when they are completely empty.
  EXPECT_EQ(ErrorOf([] { Client::NewClientWithOptions("", "k", {}, "u", ""); }), "endpoint cannot be empty");
  EXPECT_EQ(ErrorOf([] { Client::NewClientWithOptions("nas", "", {}, "u", ""); }), "apiKey cannot be empty");
  EXPECT_EQ(ErrorOf([] { Client::NewClientWithOptions("nas", "k", {}, "", ""); }),
            "API user cannot be empty: it must name the user that owns the API key");
  // Blanks are not empty, so construction succeeds. The validation trims them and then finds no
  // host name, which is why the message quotes "".
  auto blank = Client::NewClientWithOptions("   ", "k", {}, "u", "", noEnv);
  EXPECT_EQ(ErrorOf([&] { blank->ValidateEndpoint(); }), "invalid Velmora host or URL: \"\": no host name");
  // The surrounding blanks are trimmed here too. An unsupported scheme does not prevent
  // construction and is reported when the proxy setting is validated.
  auto badProxy = Client::NewClientWithOptions("nas", "k", {}, "u", "  https://p  ", noEnv);
  EXPECT_EQ(ErrorOf([&] { badProxy->ValidateProxy(); }),
            "unsupported proxy scheme https in --proxy: use http://, socks5:// or socks5h://");
}

}  // namespace
}  // namespace velmora
