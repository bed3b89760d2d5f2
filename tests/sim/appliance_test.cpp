// The simulated appliance seen from the wire, through a small Beast client
// of this file's own (TLS verified against the appliance's CA).
#include "sim/appliance.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using core::Json;

// Waits for a condition that another thread makes true; fails the test after
// a generous bound instead of hanging.
template <class Pred>
bool eventually(Pred pred) {
  // Each miss sleeps at least one millisecond, so 10000 rounds give the other thread ten seconds
  // or more.
  for (int i = 0; i < 10000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last look after the final sleep, so a condition that came true during it still counts.
  return pred();
}

// A blocking client over asynchronous Beast calls. Each operation goes through run(), which drives
// the client's own io_context on the calling thread, so one client belongs to one thread and
// nothing moves between calls.
class WireClient {
 public:
  // Port and CA are read once, here, so the appliance must be started before a client is built for
  // it.
  explicit WireClient(const sim::Appliance& appliance) : port_(appliance.Port()) {
    tls_.add_certificate_authority(net::buffer(appliance.CaPem()));
    tls_.set_verify_mode(ssl::verify_peer);
    // 64 MiB, so that the reply of more than 10 MiB in ConnectionFaults is read whole instead of
    // failing on the client's own limit.
    ws_.read_message_max(64 << 20);
    // Beast calls this from within a read, so a pong that has already arrived is counted only once
    // the test reads a frame.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) ++pongs_;
    });
  }

  // TCP, TLS (verifying the name 127.0.0.1) and the WebSocket upgrade.
  beast::error_code Open(const std::string& target = "/api/current") {
    auto& tcp = beast::get_lowest_layer(ws_);
    beast::error_code ec = run(
        [&](auto done) { tcp.async_connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port_), done); });
    if (ec) return ec;
    // The name check has to be in place before the TLS handshake, because that is when the
    // certificate is verified.
    ws_.next_layer().set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    ec = run([&](auto done) { ws_.next_layer().async_handshake(ssl::stream_base::client, done); });
    if (ec) return ec;
    // Beast stores the server's HTTP response in response_ even when it declines the upgrade;
    // HandshakeStatus() depends on that.
    return run([&](auto done) { ws_.async_handshake(response_, "127.0.0.1:" + std::to_string(port_), target, done); });
  }

  // Meaningful only once Open() has got as far as the upgrade; a TCP or TLS failure leaves
  // response_ unfilled.
  int HandshakeStatus() const { return response_.result_int(); }

  // Sends a request and returns its id.
  uint64_t Send(const std::string& method, Json params = Json::array()) {
    // Ids count up from 1 for each client. Login() takes 1, so the first request after it has id
    // 2, which the oversize reply test relies on.
    uint64_t id = ++lastId_;
    SendRaw(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump());
    return id;
  }

  void SendRaw(const std::string& text) {
    ws_.text(true);
    // The buffer only refers to the caller's text. That is enough because run() does not return
    // before the write's handler has been called.
    EXPECT_FALSE(run([&](auto done) { ws_.async_write(net::buffer(text), done); }));
  }

  // Returns when the ping is written, not when it is answered; a later read picks up the pong.
  void Ping() {
    EXPECT_FALSE(run([&](auto done) { ws_.async_ping({}, done); }));
  }

  // The next frame; nullopt with the error in lastError when the read fails.
  std::optional<std::string> ReadText() {
    beast::flat_buffer buffer;
    // Also clears the error of an earlier read, since a successful step yields an empty error
    // code.
    lastError = run([&](auto done) { ws_.async_read(buffer, done); });
    if (lastError) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
  }

  std::optional<Json> Read() {
    auto text = ReadText();
    if (!text) return std::nullopt;
    return Json::parse(*text);
  }

  // Sends a request and reads until the frame with its id arrives. Frames with another id or none
  // are thrown away, so a test that wants to see such a frame uses Send() and Read() instead.
  Json Call(const std::string& method, Json params = Json::array()) {
    uint64_t id = Send(method, std::move(params));
    while (auto frame = Read()) {
      if (frame->value("id", Json()) == id) return *frame;
    }
    // Not fatal: the caller gets a null Json, and its own checks on the members then fail as well.
    ADD_FAILURE() << "no reply to " << method << ": " << lastError.message();
    return nullptr;
  }

  void Login(const std::string& user = "admin", const std::string& key = "sim-key-0123456789") {
    // The nested braces build a list with one object in it, which is the single positional
    // parameter of the method.
    Json reply = Call("auth.login_ex", {{{"mechanism", "API_KEY_PLAIN"}, {"username", user}, {"api_key", key}}});
    // A fatal assertion leaves only this function; the calling test goes on after a failed login.
    ASSERT_EQ(reply["result"]["response_type"], "SUCCESS") << reply.dump();
  }

  int Pongs() const { return pongs_; }
  // Holds the code from the server's close frame, so it is read after a read has failed.
  uint16_t CloseCode() const { return ws_.reason().code; }

  beast::error_code lastError;

 private:
  // Runs one asynchronous step to its end, or gives up after 20 seconds.
  template <class Start>
  beast::error_code run(Start start) {
    std::optional<beast::error_code> result;
    // The trailing pack swallows the extra handler arguments, such as the byte count of a read or
    // write, so one handler fits every step.
    start([&](beast::error_code ec, auto&&...) { result = ec; });
    // A context that has run out of work stays stopped, and without the restart the next run_for
    // would return at once.
    ioc_.restart();
    ioc_.run_for(std::chrono::seconds(20));
    if (!result) {
      // The pending handler still refers to result on this stack frame. Closing the socket makes
      // the operation end with an error, and the unbounded run() then waits for its handler before
      // the function returns.
      beast::get_lowest_layer(ws_).close();
      ioc_.restart();
      ioc_.run();
      ADD_FAILURE() << "step did not finish";
      return net::error::timed_out;
    }
    return *result;
  }

  uint16_t port_;
  // Declared before ws_, which is built from the context and tls_ and must be destroyed before
  // them.
  net::io_context ioc_;
  ssl::context tls_{ssl::context::tls_client};
  websocket::stream<ssl::stream<beast::tcp_stream>> ws_{ioc_, tls_};
  websocket::response_type response_;
  uint64_t lastId_ = 0;
  int pongs_ = 0;
};

class ApplianceTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so connection numbers, recorded requests and
  // switches start afresh every time.
  void SetUp() override { appliance.Start(); }
  sim::Appliance appliance;
};

TEST_F(ApplianceTest, LoginAcceptsOnlyTheConfiguredUserAndKey) {
  struct Case {
    std::string name, user, key;
    bool refuse;
    std::string want;
  } cases[] = {
      {"right user and key", "admin", "sim-key-0123456789", false, "SUCCESS"},
      {"wrong key", "admin", "sim-key-wrong", false, "AUTH_ERR"},
      {"wrong user", "root", "sim-key-0123456789", false, "AUTH_ERR"},
      {"refused by switch", "admin", "sim-key-0123456789", true, "AUTH_ERR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set on every pass, as all cases share one appliance. The last case has the right user and
    // key, so only the switch can explain its refusal.
    appliance.SetRefuseLogin(c.refuse);
    // A new connection for each case: the login that succeeded in the first one must not carry
    // over to the later ones.
    WireClient client(appliance);
    ASSERT_FALSE(client.Open());
    Json reply =
        client.Call("auth.login_ex", {{{"mechanism", "API_KEY_PLAIN"}, {"username", c.user}, {"api_key", c.key}}});
    EXPECT_EQ(reply["result"]["response_type"], c.want);
    // Only a successful login opens the other methods.
    Json info = client.Call("system.info");
    if (c.want == "SUCCESS") {
      EXPECT_EQ(info["result"]["version"], "25.10.1");
      EXPECT_EQ(info["result"]["timezone"], "America/New_York");
    } else {
      // A failed login does not close the connection; the next method is still answered, with an
      // error.
      EXPECT_EQ(info["error"]["data"]["errname"], "ENOTAUTHENTICATED") << info.dump();
    }
  }
}

TEST_F(ApplianceTest, ErrorRepliesHaveTheMiddlewareShape) {
  appliance.SetHandler("pool.dataset.delete", [](const Json& params, uint64_t) -> Json {
    // The arguments come back in the reply as errname, reason, the number in data.error, and
    // extra. The code -32001 and the message are added around them.
    throw sim::MiddlewareError("ENOENT", "Dataset " + params[0].get<std::string>() + " does not exist", 2,
                               Json::array({Json::array({"id", "not found", 2})}));
  });
  WireClient client(appliance);
  ASSERT_FALSE(client.Open());
  client.Login();

  Json reply = client.Call("pool.dataset.delete", {"tank/gone"});
  const Json& err = reply["error"];
  EXPECT_EQ(err["code"], -32001);
  EXPECT_EQ(err["message"], "Method call error");
  EXPECT_EQ(err["data"]["error"], 2);
  EXPECT_EQ(err["data"]["errname"], "ENOENT");
  EXPECT_EQ(err["data"]["reason"], "Dataset tank/gone does not exist");
  EXPECT_EQ(err["data"]["extra"], Json::parse(R"([["id","not found",2]])"));
  EXPECT_EQ(err["data"]["trace"]["class"], "CallError");
  EXPECT_TRUE(err["data"]["trace"]["frames"].is_array());
  EXPECT_NE(err["data"]["trace"]["formatted"].get<std::string>().find("[ENOENT] Dataset tank/gone does not exist"),
            std::string::npos);

  Json missing = client.Call("no.such.method");
  // An unknown method gets the JSON-RPC code for "method not found", not the -32001 of a method
  // that ran and failed.
  EXPECT_EQ(missing["error"]["code"], -32601);
  EXPECT_EQ(missing["error"]["data"]["reason"], "Method \"no.such.method\" not found");

  // The switch covers one call: the first core.ping fails although the client is logged in, and
  // the second is answered.
  appliance.FailNotAuthenticatedOnce("core.ping");
  EXPECT_EQ(client.Call("core.ping")["error"]["data"]["errname"], "ENOTAUTHENTICATED");
  EXPECT_EQ(client.Call("core.ping")["result"], "pong");
}

TEST_F(ApplianceTest, DelayedMethodDoesNotHoldUpLaterRequestsOnTheConnection) {
  // The delayed reply never comes within the test; the one after it must.
  appliance.SetMethodDelay("core.ping", std::chrono::hours(1));
  WireClient client(appliance);
  ASSERT_FALSE(client.Open());
  client.Login();
  client.Send("core.ping");
  uint64_t fast = client.Send("system.info");
  // Read() rather than Call(), because Call() would skip a frame with another id and so hide a
  // wrong order.
  auto first = client.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["id"], fast);
  // Shows that the delayed request did arrive and is only waiting for its reply.
  EXPECT_EQ(appliance.RequestsFor("core.ping").size(), 1u);

  appliance.SetMethodDelay("core.ping", std::chrono::milliseconds(0));
  EXPECT_EQ(client.Call("core.ping")["result"], "pong");
}

TEST_F(ApplianceTest, ConnectionFaults) {
  {
    SCOPED_TRACE("drop after the next request");
    WireClient client(appliance);
    ASSERT_FALSE(client.Open());
    client.Login();
    // Armed after the login, so that the login request is not the one counted.
    appliance.DropConnectionAfter(1);
    client.Send("core.ping");
    EXPECT_FALSE(client.Read());
    // The connection ends without a WebSocket close handshake; the next block checks the orderly
    // close, where the error is closed.
    EXPECT_NE(client.lastError, websocket::error::closed);
  }
  {
    SCOPED_TRACE("close with 1009");
    WireClient client(appliance);
    ASSERT_FALSE(client.Open());
    appliance.CloseWithCode1009OnNext();
    client.Send("core.ping");
    EXPECT_FALSE(client.Read());
    EXPECT_EQ(client.lastError, websocket::error::closed);
    EXPECT_EQ(client.CloseCode(), 1009);
  }
  {
    SCOPED_TRACE("frame over the request limit");
    WireClient client(appliance);
    ASSERT_FALSE(client.Open());
    client.Login();
    // The string alone is 65536 bytes, so the JSON around it takes the frame past 64 KiB.
    client.Send("pool.dataset.create", {std::string(65536, 'a')});
    EXPECT_FALSE(client.Read());
    EXPECT_EQ(client.CloseCode(), 1009);
  }
  {
    SCOPED_TRACE("error without id");
    WireClient client(appliance);
    ASSERT_FALSE(client.Open());
    client.Login();
    appliance.SendErrorWithoutIdOnNext();
    client.Send("core.ping");
    // The frame has a null id, which Call() would discard while it waited for its own.
    auto frame = client.Read();
    ASSERT_TRUE(frame);
    EXPECT_TRUE((*frame)["id"].is_null());
    EXPECT_EQ((*frame)["error"]["data"]["errname"], "EFAULT");
    EXPECT_EQ(client.Call("core.ping")["result"], "pong");  // one-shot
  }
  {
    SCOPED_TRACE("reply over 10 MiB");
    WireClient client(appliance);
    ASSERT_FALSE(client.Open());
    client.Login();
    appliance.SendOversizeReplyFor("core.ping");
    client.Send("core.ping");
    // Taken as text, so the size can be measured and the huge reply need not be parsed.
    auto text = client.ReadText();
    ASSERT_TRUE(text);
    EXPECT_GT(text->size(), size_t{10} << 20);
    EXPECT_TRUE(text->starts_with(R"({"jsonrpc":"2.0","id":2,"result":"xxx)"));
  }
  // One connection for each of the five blocks above, including those that ended in a fault.
  EXPECT_EQ(appliance.ConnectionCount(), 5);
}

TEST_F(ApplianceTest, HandshakeRefusals) {
  struct Case {
    std::string name;
    int status;
    std::string target;
    int want;
  } cases[] = {
      {"switch set to 404", 404, "/api/current", 404},
      {"switch set to 503", 503, "/api/current", 503},
      {"another path", 0, "/websocket", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    appliance.SetHandshakeStatus(c.status);
    WireClient client(appliance);
    // This error comes from the HTTP answer to the upgrade, so TCP and TLS have already succeeded
    // when the refusal arrives.
    EXPECT_EQ(client.Open(c.target), websocket::error::upgrade_declined);
    EXPECT_EQ(client.HandshakeStatus(), c.want);
  }
  appliance.SetHandshakeStatus(0);
  WireClient client(appliance);
  EXPECT_FALSE(client.Open());
}

TEST_F(ApplianceTest, SilentApplianceAnswersNeitherRequestsNorPings) {
  WireClient client(appliance);
  ASSERT_FALSE(client.Open());
  client.Login();
  client.Ping();
  // The pong was sent before this reply, so reading up to the reply also counts it.
  EXPECT_EQ(client.Call("core.ping")["result"], "pong");
  EXPECT_EQ(client.Pongs(), 1);

  appliance.SetSilent(true);
  client.Send("core.ping");
  client.Ping();
  client.Send("system.info");
  // Frames are handled in order, so once the last request is recorded the
  // ping before it has been handled too.
  ASSERT_TRUE(eventually([&] { return appliance.RequestsFor("system.info").size() == 1; }));
  // Switched back only after the wait above; a request still on its way would otherwise be
  // answered normally and upset the next read.
  appliance.SetSilent(false);
  uint64_t id = client.Send("core.ping");
  auto frame = client.Read();
  ASSERT_TRUE(frame);
  // The first frame to arrive belongs to the new request: those swallowed during the silence are
  // not answered afterwards.
  EXPECT_EQ((*frame)["id"], id);
  EXPECT_EQ(client.Pongs(), 1);
}

TEST_F(ApplianceTest, RecordsEveryRequestWithItsConnection) {
  WireClient first(appliance);
  ASSERT_FALSE(first.Open());
  first.Login();
  WireClient second(appliance);
  ASSERT_FALSE(second.Open());
  // This client has not logged in, so the call is refused, yet it must be recorded all the same.
  second.Call("pool.query", {Json::array(), {{"select", {"name"}}}});

  std::vector<sim::Request> got = appliance.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].connection, 1u);
  EXPECT_EQ(got[0].method, "auth.login_ex");
  // Ids are recorded as text; each client counts its own from 1.
  EXPECT_EQ(got[0].id, "1");
  EXPECT_EQ(got[1].connection, 2u);
  EXPECT_EQ(got[1].params, Json::parse(R"([[],{"select":["name"]}])"));
  EXPECT_EQ(appliance.RequestsFor("pool.query").size(), 1u);
  appliance.ClearRequests();
  EXPECT_TRUE(appliance.Requests().empty());
}

TEST_F(ApplianceTest, QueryMethodsAnswerFiltersAndOptions) {
  int64_t job = appliance.AddJob(
      sim::Script("pool.scrub.scrub", {"tank"}, {sim::Running(42.5, "Scrubbing"), sim::Succeeded(true)}));
  WireClient client(appliance);
  ASSERT_FALSE(client.Open());
  client.Login();

  Json jobs = client.Call("core.get_jobs", {{{"id", "=", job}}})["result"];
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["state"], "RUNNING");
  EXPECT_EQ(jobs[0]["progress"]["percent"], 42.5);
  // Reading a job moves it on: the first query showed the running step, and the same query now
  // shows the next one.
  EXPECT_EQ(client.Call("core.get_jobs", {{{"id", "=", job}}})["result"][0]["state"], "SUCCESS");

  Json pools = client.Call("pool.query", {{{"name", "=", "tank"}}, {{"select", {"name", "status"}}}})["result"];
  EXPECT_EQ(pools, Json::parse(R"([{"name":"tank","status":"ONLINE"}])"));

  sim::App app;
  app.name = "mediaserver";
  app.state = "DEPLOYING";
  appliance.SetApp(app);
  Json apps = client.Call("app.query", {{{"name", "=", "mediaserver"}}})["result"];
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0]["state"], "DEPLOYING");
}

TEST_F(ApplianceTest, ServesManyConnectionsAtOnce) {
  constexpr int kClients = 6;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&] {
      WireClient client(appliance);
      // A client that cannot connect leaves ok short of kClients, and the check after the join
      // reports it.
      if (client.Open()) return;
      client.Login();
      std::vector<uint64_t> ids;
      // All five requests go out before the first reply is read, so several are outstanding on
      // each connection.
      for (int k = 0; k < 5; ++k) ids.push_back(client.Send("core.ping"));
      int answered = 0;
      for (size_t k = 0; k < ids.size(); ++k) {
        if (auto frame = client.Read(); frame && (*frame)["result"] == "pong") ++answered;
      }
      if (answered == 5) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kClients);
  EXPECT_EQ(appliance.ConnectionCount(), kClients);
}

TEST(ApplianceLifecycle, RestartKeepsPortAndCertificate) {
  sim::Options options;
  options.user = "ops";
  options.apiKey = "k-1";
  sim::Appliance appliance(options);
  appliance.Start();
  uint16_t port = appliance.Port();
  std::string ca = appliance.CaPem();
  appliance.Stop();
  appliance.Start();
  // The port and certificate chosen at the first start survive Stop(), so a client can reconnect
  // with what it already knows.
  EXPECT_EQ(appliance.Port(), port);
  EXPECT_EQ(appliance.CaPem(), ca);
  EXPECT_EQ(appliance.Url(), "wss://127.0.0.1:" + std::to_string(port) + "/api/current");
  WireClient client(appliance);
  ASSERT_FALSE(client.Open());
  client.Login("ops", "k-1");
}

// The caller's fixture files come after the areas: a method they name is
// answered from the file, every other method still from the code.
TEST(ApplianceLifecycle, FixtureDirectoryReplacesAnAreaMethod) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("velmora-sim-fixtures-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // appliance is built.
  std::ofstream(dir / "pools.json") << R"({"pool.query": [{"name": "only", "status": "OFFLINE"}]})";
  sim::Options options;
  options.fixtureDir = dir.string();
  sim::Appliance appliance(options);
  // Removing the files before Start() shows that the constructor has already read them.
  std::filesystem::remove_all(dir);
  appliance.Start();
  WireClient client(appliance);
  ASSERT_FALSE(client.Open());
  client.Login();
  // The options still apply to rows from a file: select drops the status member.
  EXPECT_EQ(client.Call("pool.query", {Json::array(), {{"select", {"name"}}}})["result"],
            Json::parse(R"([{"name":"only"}])"));
  EXPECT_EQ(client.Call("boot.environment.query", {Json::array(), {{"count", true}}})["result"], 4);
}

// A timed step runs once on the appliance's threads; one still pending when
// the appliance stops never runs.
TEST(ApplianceLifecycle, AfterRunsOnceUnlessTheApplianceStops) {
  sim::Appliance appliance;
  // A step given before Start() is dropped, not kept for later.
  appliance.After(std::chrono::milliseconds(0), [] { ADD_FAILURE() << "ran before Start"; });
  appliance.Start();
  std::promise<void> ran;
  // A second run would throw from set_value, as a promise can be fulfilled only once.
  appliance.After(std::chrono::milliseconds(0), [&ran] { ran.set_value(); });
  ran.get_future().wait();
  std::atomic<bool> late{false};
  appliance.After(std::chrono::hours(1), [&late] { late = true; });
  // Must return without waiting out the hour, and leave the pending step unrun.
  appliance.Stop();
  EXPECT_FALSE(late.load());
}

}  // namespace
