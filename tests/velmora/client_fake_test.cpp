// The client over a scripted fake connection: failure sweeps over writes and
// lost connections, dial faults, and replies the appliance cannot be made to
// send (text ids, notifications, forged log text, undecodable frames).
#include <gtest/gtest.h>

#include <set>

#include "test_support.h"
#include "velmora/client.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using core::Json;
using testing::ErrorOf;
using testing::LogCapture;

// Serves as the client's API key and is also planted in scripted replies, so the redaction tests
// can search the log for it.
const std::string kKey = "key-0123456789abcdef";

// The id is written back as the same plain integer the client sent, which is the form a numeric
// reply id needs in order to match.
std::string idText(const Json& request) { return std::to_string(request["id"].get<uint64_t>()); }

// The shared script of every fake connection of one test.
struct FakeNet {
  // Held while a dial or a write updates the counters and lists. It is not held while answer runs,
  // so a test replaces answer only between calls.
  std::mutex mu;
  int dials = 0;
  // On a fresh connection the login takes one write and the call the next, so the first call of a
  // new client is write 2. A failed write is counted too.
  int writes = 0;            // numbered from 1 over all connections
  std::set<int> failDials;   // dial numbers that fail
  std::set<int> failWrites;  // write numbers that fail
  // Such a write succeeds and its frame is recorded, but no reply follows. This is how "sent,
  // outcome unknown" differs from the failures in failWrites.
  std::set<int> endAfter;    // write numbers after which the connection ends
  std::vector<Dialer> dialers;
  std::vector<std::string> urls;
  std::vector<std::string> frames;
  // Messages answering one request (after the login, which always succeeds).
  std::function<std::vector<std::string>(const Json& request)> answer = [](const Json& request) {
    return std::vector<std::string>{R"({"jsonrpc":"2.0","id":)" + idText(request) + R"(,"result":"ok"})"};
  };
};

// A connection without threads or sockets: WriteText itself produces the replies and hands them to
// the client's callbacks before it returns. A call must therefore be registered as pending before
// its frame is written, and the log lines its replies cause are complete once the call has
// returned.
class FakeConn : public WsConnection {
 public:
  explicit FakeConn(FakeNet& net) : net_(net) {}

  // The settings are ignored, so this fake has no read deadline and sends no pings. Only the
  // callbacks are kept.
  void Start(const ConnSettings&, ConnEvents events) override {
    std::lock_guard<std::mutex> lock(mu_);
    events_ = std::move(events);
  }

  void WriteText(std::string message) override {
    int n = 0;
    bool fail = false, end = false;
    {
      // The ended check comes before the counter, so a write on a closed connection does not use
      // up a number of the sweep. The two mutexes are taken one after the other and never nested.
      std::lock_guard<std::mutex> lock(mu_);
      if (ended_) throw core::Error("use of closed network connection");
    }
    {
      std::lock_guard<std::mutex> lock(net_.mu);
      n = ++net_.writes;
      fail = net_.failWrites.count(n) > 0;
      end = net_.endAfter.count(n) > 0;
      if (!fail) net_.frames.push_back(message);
    }
    // The connection is not marked as ended here: the caller learns of the failure from the
    // exception alone, and no end event is raised.
    if (fail) throw core::Error("write: broken pipe");
    if (end) {
      // The write itself returns normally. The loss reaches the client through the end callback,
      // as it would from a reader that hits the end of the stream.
      this->end(core::Error("EOF"));
      return;
    }
    Json request = core::Parse(message);
    std::vector<std::string> replies;
    // The login is answered here and not through answer, so a test that replaces the script has
    // only its own calls to handle.
    if (request["method"] == "auth.login_ex") {
      replies.push_back(R"({"jsonrpc":"2.0","id":)" + idText(request) + R"(,"result":{"response_type":"SUCCESS"}})");
    } else {
      replies = net_.answer(request);
    }
    for (auto& r : replies) {
      // The callbacks are copied under the lock and run without it. A callback that closes this
      // connection would otherwise lock the same non-recursive mutex again and hang. The flag is
      // read again for each reply, so messages left after a close are dropped.
      ConnEvents events;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (ended_) return;
        events = events_;
      }
      // A returned error means the client rejects the frame and wants the connection ended. The
      // flag true tells the end callback that the handler asked for it.
      if (auto stop = events.message(r)) {
        this->end(*stop, true);
        return;
      }
    }
  }

  void Close() override { end(core::Error("use of closed network connection")); }

 private:
  // The first caller wins: ended_ is set under the lock before the callback runs, so the end event
  // is raised at most once, however Close, a scripted loss and a rejected frame overlap.
  void end(const core::Error& err, bool byHandler = false) {
    ConnEvents events;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (ended_) return;
      ended_ = true;
      events = events_;
    }
    // The callback is still empty if the connection is closed before Start.
    if (events.end) events.end(err, byHandler);
  }

  FakeNet& net_;
  std::mutex mu_;  // guards the two fields below
  ConnEvents events_;
  bool ended_ = false;
};

class FakeClientTest : public ::testing::Test {
 protected:
  std::unique_ptr<Client> newClient(const std::string& endpoint = "nas.lan", const std::string& proxy = "",
                                    std::map<std::string, std::string> env = {}) {
    ClientOptions options;
    // Looks names up in the given map instead of the process environment; an unlisted name reads
    // as empty. The map is captured by value because the options outlive this function's
    // parameters.
    options.env = [env](const std::string& name) {
      auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    };
    // Each attempt is recorded before the failure check, so dialers and urls also hold dials that
    // fail, and their index is the dial number minus one.
    options.dial = [this](const core::Context&, const Dialer& dialer, const std::string& url) {
      std::lock_guard<std::mutex> lock(net_.mu);
      net_.dialers.push_back(dialer);
      net_.urls.push_back(url);
      if (net_.failDials.count(++net_.dials)) throw NetDialError("dial tcp nas.lan:443: connect: Connection refused");
      return std::make_shared<FakeConn>(net_);
    };
    return Client::NewClientWithOptions(endpoint, kKey, TLSConfig{}, "admin", proxy, options);
  }

  // Returns the error text, or "no error" on success. result_ is assigned only when the call
  // returns, so after a failure it still holds the result of an earlier call. The 2s limit keeps a
  // lost reply from hanging the test.
  std::string call(Client& client, const std::string& method = "core.ping", Json params = Json::array()) {
    return ErrorOf([&] { result_ = client.CallWithTimeout(bg_, 2s, method, params); });
  }

  FakeNet net_;
  LogCapture logs_;
  core::Context bg_;
  std::string result_;
};

// A write that failed was never sent, so repeating it cannot execute a request twice. That is why
// the client may reconnect and try once more here, and why it stops after the second failure.
TEST_F(FakeClientTest, WriteFailureSweep) {
  const std::string notSent = "failed to send request: request not sent: write: broken pipe";
  struct Case {
    std::set<int> fail;
    std::string want;  // the call's error, or "no error"
    int dials;
    std::string log;  // a line that must appear
  };
  // With {2, 4}, write 1 is the login, write 2 the call that fails, write 3 the login on the
  // second connection and write 4 the failing re-send, whose error is returned. With {1, 2} both
  // logins fail and the call is never written. With {3}, the first call ends after write 2 and
  // meets no failure.
  const Case cases[] = {
      {{1}, "no error", 2, "Connection lost during login, reconnecting: authentication failed: " + notSent},
      {{2}, "no error", 2, "Retrying core.ping on a new connection: " + notSent},
      {{3}, "no error", 1, "Velmora middleware authentication successful"},
      {{1, 2}, "authentication failed: " + notSent, 2, "Connection lost during login, reconnecting"},
      {{2, 4}, notSent, 2, "Retrying core.ping on a new connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.fail));
    // The script is shared by all cases, so the counters start again to make each case's numbers
    // count from its own first login.
    net_.dials = net_.writes = 0;
    net_.failWrites = c.fail;
    auto client = newClient();
    EXPECT_EQ(call(*client), c.want);
    EXPECT_EQ(net_.dials, c.dials);
    EXPECT_TRUE(logs_.Contains(c.log)) << logs_.All();
    net_.failWrites.clear();
    EXPECT_EQ(call(*client), "no error");  // the client stays usable
  }
}

// Here the frame did leave, so the appliance may have executed it. A login can be repeated without
// harm and is; a call is reported as failed instead of being sent a second time.
TEST_F(FakeClientTest, ConnectionEndingSweep) {
  struct Case {
    int endAfter;
    std::string want;
    int dials;
  };
  const Case cases[] = {
      {1, "no error", 2},                      // lost during the login: one reconnect
      {2, "failed to read response: EOF", 1},  // lost while the call waits: not re-sent
      {3, "no error", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endAfter);
    net_.dials = net_.writes = 0;
    net_.endAfter = {c.endAfter};
    auto client = newClient();
    EXPECT_EQ(call(*client), c.want);
    EXPECT_EQ(net_.dials, c.dials);
  }
}

TEST_F(FakeClientTest, ReconnectFailingAfterALostLoginIsMarked) {
  net_.endAfter = {1};
  net_.failDials = {2};
  auto client = newClient();
  // Caught by type instead of through ErrorOf, because LoginAttempted is part of what is checked.
  try {
    client->Call(bg_, "core.ping", Json::array());
    FAIL() << "no error";
  } catch (const ConnectError& e) {
    // The final error is a plain dial failure, yet a login was sent on the first connection. The
    // flag keeps that fact, which the message alone would not show.
    EXPECT_TRUE(e.LoginAttempted());
    EXPECT_EQ(std::string(e.what()), "connection failed: dial tcp nas.lan:443: connect: Connection refused");
  }
  EXPECT_TRUE(
      logs_.Contains("Connection lost during login, reconnecting: authentication failed: failed to read "
                     "response: EOF"));
  EXPECT_TRUE(logs_.Contains("Connection failed: dial tcp nas.lan:443: connect: Connection refused"));
}

TEST_F(FakeClientTest, DialFaultIsContainedAndNamesOnlyItsType) {
  ClientOptions options;
  options.env = [](const std::string&) { return std::string(); };
  options.dial = [](const core::Context&, const Dialer&, const std::string&) -> std::shared_ptr<WsConnection> {
    // The thrown value is not a std::exception, so it has no what() to quote. Its type may be
    // named, its content may not.
    throw std::string("secret-value");
  };
  auto client = Client::NewClientWithOptions("nas.lan", kKey, TLSConfig{}, "admin", "", options);
  std::string err = ErrorOf([&] { client->Authenticate(bg_); });
  // Only the start is compared, because the full type name of std::string differs between standard
  // libraries.
  EXPECT_EQ(err.rfind("connection failed: websocket dial failed unexpectedly: std::", 0), 0u) << err;
  EXPECT_EQ(err.find("secret-value"), std::string::npos);
}

TEST_F(FakeClientTest, DialerGetsTheEndpointAndTheProxy) {
  auto client = newClient("wss://nas.lan/api/current?x=1", "socks5h://bob:pw@proxy.lan:1081");
  EXPECT_EQ(call(*client), "no error");
  ASSERT_EQ(net_.dialers.size(), 1u);
  const Dialer& d = net_.dialers[0];
  // The query is kept in the URL that is dialled, while the log lines checked below leave it out.
  EXPECT_EQ(net_.urls[0], "wss://nas.lan/api/current?x=1");
  EXPECT_EQ(d.handshakeTimeout, std::chrono::seconds(10));
  EXPECT_EQ(d.readBufferSize, 65536u);
  EXPECT_EQ(d.writeBufferSize, 65536u);
  ASSERT_TRUE(d.proxy.has_value());
  // The dialer receives socks5 for socks5h; the log keeps the scheme the user wrote.
  EXPECT_EQ(d.proxy->scheme, "socks5");
  EXPECT_EQ(d.proxy->host, "proxy.lan");
  EXPECT_EQ(d.proxy->port, 1081);
  ASSERT_TRUE(d.proxy->credentials.has_value());
  EXPECT_EQ(d.proxy->credentials->user, "bob");
  EXPECT_EQ(d.proxy->credentials->password, "pw");
  EXPECT_TRUE(logs_.Contains("Connecting to wss://nas.lan/api/current via proxy socks5h://redacted@proxy.lan:1081..."));
  EXPECT_TRUE(logs_.Contains(
      "Successfully connected to wss://nas.lan/api/current via proxy socks5h://redacted@proxy.lan:1081"));
  EXPECT_FALSE(logs_.Contains("pw@"));

  auto userOnly = newClient("nas.lan", "http://bob@proxy.lan:3128");
  EXPECT_EQ(call(*userOnly), "no error");
  // All clients of this test share one script, so index 1 is the second client's dial and index 2
  // the third's.
  EXPECT_EQ(net_.dialers[1].proxy->scheme, "http");
  EXPECT_EQ(net_.dialers[1].proxy->credentials->user, "bob");
  // A user without a password still gives credentials, with an empty password.
  EXPECT_EQ(net_.dialers[1].proxy->credentials->password, "");

  // The entry "lan" covers nas.lan as a domain suffix, and it wins even over a proxy that was
  // passed explicitly.
  auto exempt = newClient("nas.lan", "http://proxy.lan:3128", {{"NO_PROXY", "lan"}});
  EXPECT_EQ(call(*exempt), "no error");
  EXPECT_FALSE(net_.dialers[2].proxy.has_value());
  EXPECT_TRUE(logs_.Contains("Connecting to wss://nas.lan:443/api/current..."));
}

TEST_F(FakeClientTest, RepliesMatchByNumberOrTextId) {
  net_.answer = [](const Json& request) {
    std::string id = std::to_string(request["id"].get<uint64_t>());
    // The space in [1, 2] is deliberate: it survives into result_ only if the client returns the
    // received bytes and does not write the JSON anew.
    if (request["method"] == "text.id") return std::vector<std::string>{R"({"id":")" + id + R"(","result":[1, 2]})"};
    return std::vector<std::string>{R"({"id":)" + id + R"(.0,"result":1})"};
  };
  auto client = newClient();
  EXPECT_EQ(call(*client, "text.id"), "no error");
  EXPECT_EQ(result_, "[1, 2]");
  // An id such as 2.0 does not match request 2, so the call stays pending until its limit. The
  // limit is short because waiting it out is the expected outcome.
  EXPECT_EQ(ErrorOf([&] { client->CallWithTimeout(bg_, 30ms, "float.id", Json::array()); }),
            "request timed out after 30ms (method: float.id)");
}

TEST_F(FakeClientTest, MiddlewareTextInLogLinesIsScrubbedAndKeptOnOneLine) {
  net_.answer = [](const Json& request) {
    // In these raw strings \n is a JSON escape, so the decoded method and id contain a real line
    // break followed by text shaped like a log line. The log must show the break as backslash and
    // n.
    return std::vector<std::string>{
        R"({"jsonrpc":"2.0","method":"core.event\n2024/01/01 00:00:00 forged )" + kKey + R"(","params":{}})",
        R"({"id":"zz\n2024/01/01 00:00:00 forged )" + kKey + R"(","result":1})",
        R"({"id":)" + idText(request) + R"(,"result":"ok"})",
    };
  };
  auto client = newClient();
  EXPECT_EQ(call(*client), "no error");
  EXPECT_FALSE(logs_.Contains("Ignoring server notification"));  // only with debug logging
  // The real answer comes last in the script, so the call is still pending while the notification
  // and the unknown id are handled.
  EXPECT_TRUE(
      logs_.Contains("Warning: received response for unknown request ID zz\\n2024/01/01 00:00:00 forged "
                     "[REDACTED] (may have timed out)"))
      << logs_.All();
  EXPECT_TRUE(logs_.Contains("Received response: id=zz\\n2024/01/01 00:00:00 forged [REDACTED] result=1 bytes"));

  Client::SetDebugLogging(true);
  EXPECT_EQ(call(*client, "pool.query", Json::array({"note " + kKey})), "no error");
  // The switch is static and applies to every client in the process, so it is turned off again
  // before later checks.
  Client::SetDebugLogging(false);
  EXPECT_TRUE(
      logs_.Contains("Ignoring server notification: method=core.event\\n2024/01/01 00:00:00 forged [REDACTED]"));
  EXPECT_TRUE(logs_.Contains(R"("method":"pool.query","params":["note [REDACTED]"]})")) << logs_.All();
  for (const auto& line : logs_.Lines()) {
    EXPECT_EQ(line.find(kKey), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }
}

TEST_F(FakeClientTest, DebugReplyLinesAreRedacted) {
  net_.answer = [](const Json& request) {
    return std::vector<std::string>{R"({"jsonrpc":"2.0","id":)" + idText(request) +
                                    R"(,"result":{"name":"tank","password":"hunter2"}})"};
  };
  Client::SetDebugLogging(true);
  auto client = newClient();
  EXPECT_EQ(call(*client), "no error");
  Client::SetDebugLogging(false);
  // Redaction concerns the log only. The password is masked there because of its field name, since
  // the client was never told this value.
  EXPECT_EQ(result_, R"({"name":"tank","password":"hunter2"})");  // the caller gets the bytes as received
  EXPECT_TRUE(
      logs_.Contains(R"(Received response: {"id":2,"jsonrpc":"2.0","result":{"name":"tank","password":"[REDACTED]"}})"))
      << logs_.All();
  EXPECT_FALSE(logs_.Contains("hunter2"));
}

TEST_F(FakeClientTest, UndecodableReplyEndsTheConnection) {
  net_.answer = [](const Json&) { return std::vector<std::string>{"<html>Bad Gateway</html>"}; };
  auto client = newClient();
  EXPECT_EQ(call(*client), "failed to read response: invalid reply frame: unexpected character at offset 0");
  // Takes the default script from a temporary FakeNet. The second call then needs a new dial,
  // because the frame that could not be decoded ended the first connection.
  net_.answer = FakeNet().answer;
  EXPECT_EQ(call(*client), "no error");
  EXPECT_EQ(net_.dials, 2);
}

TEST_F(FakeClientTest, IdLessErrorWithOnePendingCallFailsIt) {
  net_.answer = [](const Json&) {
    // A null id names no request. With a single call waiting, the error can only belong to that
    // call, so it fails at once instead of running into its timeout.
    return std::vector<std::string>{R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error )" +
                                    kKey + R"(","data":{"error":5}}})"};
  };
  auto client = newClient();
  EXPECT_EQ(call(*client), "API error without a request id: Parse error [REDACTED] (code -32700)");
  EXPECT_EQ(call(*client), "API error without a request id: Parse error [REDACTED] (code -32700)");
  EXPECT_EQ(net_.dials, 1);  // the connection stays
}

}  // namespace
}  // namespace velmora
