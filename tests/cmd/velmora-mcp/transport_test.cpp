/*
 * Drives the line-based JSON-RPC transport through an in-memory input and a recording output. A
 * test feeds lines, calls Read to take the next acceptable message, and compares the recorded
 * writes with the expected bytes. Bad input is answered by the reading side itself, so error lines
 * can appear in the output without a call to Write. Reading and writing also share knowledge of
 * open requests: a cancellation that was read makes the later reply to that id disappear.
 */
#include "transport.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/log.h"
#include "stdio_fakes.h"

namespace mcpserver {
namespace {

using testing::LineSink;
using testing::PipeSource;

// Member order matters: the transport is built from in and out, and conn from the transport.
// Destruction runs in reverse, so the connection goes before the streams it uses. The default
// limit, 1 << 20 or 1048576 bytes, is far above the lines fed by the tests that rely on it.
struct Fixture {
  explicit Fixture(int64_t maxLineBytes = 1 << 20)
      : transport(in, out, maxLineBytes, false), conn(transport.Connect(core::Context::Background())) {}
  ~Fixture() {
    in.End();
    conn->Close();
  }
  PipeSource in;
  LineSink out;
  LineTransport transport;
  std::unique_ptr<Connection> conn;
};

// The background context is never cancelled, so this waits for a message or the end of input,
// which gives nullopt. Failures arrive as exceptions.
std::optional<Message> readOne(Connection& conn) { return conn.Read(core::Context::Background()); }

TEST(LineTransport, MalformedInputGetsErrorLinesAndReadingGoesOn) {
  // The reply repeats the request's id whenever that is a valid one, with its spelling intact
  // (7.50 stays 7.50). Unparsable text, a non-object message or an id of the wrong type gets a
  // null id.
  struct Case {
    std::string input;
    std::string want;
  } cases[] = {
      {"", R"j({"error":{"code":-32700,"message":"Parse error: unexpected end of JSON input (at offset 0)"},"id":null,"jsonrpc":"2.0"})j"},
      {"   ", R"j({"error":{"code":-32700,"message":"Parse error: unexpected end of JSON input (at offset 3)"},"id":null,"jsonrpc":"2.0"})j"},
      {"<tag> & more", R"j({"error":{"code":-32700,"message":"Parse error: invalid character '\u003c' looking for beginning of value (at offset 0)"},"id":null,"jsonrpc":"2.0"})j"},
      {R"({"jsonrpc":"2.0","id":"a"})", R"({"error":{"code":-32600,"message":"Invalid Request: a message needs a method, a result or an error"},"id":"a","jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":{},"method":"x"})", R"({"error":{"code":-32600,"message":"Invalid Request: id must be a string or a number"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"1.0","id":7.50,"method":"x"})", R"({"error":{"code":-32600,"message":"Invalid Request: jsonrpc must be \"2.0\""},"id":7.50,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"x","params":5})", R"({"error":{"code":-32600,"message":"Invalid Request: params must be an object or an array"},"id":3,"jsonrpc":"2.0"})"},
      {"[1]", R"({"error":{"code":-32600,"message":"Invalid Request: a JSON-RPC message must be a JSON object"},"id":null,"jsonrpc":"2.0"})"},
  };
  Fixture f;
  for (const Case& c : cases) f.in.FeedLine(c.input);
  // The one acceptable line comes last, so a single Read has to work through every bad line first,
  // and all error replies are written by the time it returns.
  f.in.FeedLine(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  std::optional<Message> msg = readOne(*f.conn);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->method, "notifications/initialized");
  std::vector<std::string> writes = f.out.Writes();
  ASSERT_EQ(writes.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].input);
    EXPECT_EQ(writes[i], cases[i].want + "\n");
  }
}

TEST(LineTransport, OverlongLineIsRejectedLoggedAndSkipped) {
  std::vector<std::string> logs;
  core::SetLogSink([&](std::string_view line) { logs.emplace_back(line); });
  Fixture f(/*maxLineBytes=*/40);
  // The rejected line does carry id 1, yet the reply has a null id: the id of an overlong line is
  // not recovered.
  f.in.FeedLine(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":"xxxxxxxx"}})");
  // This line is exactly 40 bytes without its line end, so it also pins the limit as inclusive.
  f.in.FeedLine(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  std::optional<Message> msg = readOne(*f.conn);
  // The sink refers to the local logs vector, so it is removed before the first ASSERT, which
  // could leave the test early and keep a dangling reference installed.
  core::SetLogSink(nullptr);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->id, RequestId::Number("2"));
  EXPECT_EQ(f.out.Writes(), std::vector<std::string>{
                                R"({"error":{"code":-32600,"message":"Request too large: the limit is 40 bytes"},"id":null,"jsonrpc":"2.0"})"
                                "\n"});
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0].ends_with(" Rejected a request longer than 40 bytes\n")) << logs[0];
}

TEST(LineTransport, RequestWithoutIdIsDroppedButNotificationsPass) {
  Fixture f;
  // With no id there is nothing to address a reply to, so this line produces neither a message nor
  // an error line.
  f.in.FeedLine(R"({"jsonrpc":"2.0","method":"tools/list"})");
  f.in.FeedLine(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  std::optional<Message> msg = readOne(*f.conn);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->kind, Message::Kind::kNotification);
  EXPECT_EQ(msg->method, "notifications/initialized");
  EXPECT_TRUE(f.out.Writes().empty());
}

TEST(LineTransport, CancelledReplyIsDroppedForThatExactIdOnly) {
  Fixture f;
  const core::Context bg = core::Context::Background();
  // Ids match by type and by written form: the number 7, the string "7" and 7.0 are three
  // different requests. Each one is read before the cancellation arrives, so that it is open by
  // then.
  for (const char* id : {"7", "\"7\"", "7.0", "8"}) {
    f.in.FeedLine(std::string(R"({"jsonrpc":"2.0","method":"tools/call","id":)") + id + "}");
    ASSERT_TRUE(readOne(*f.conn));
  }
  f.in.FeedLine(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})");
  f.in.FeedLine(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99}})");
  // Both cancellations still reach the reader as messages, including the one for 99, which matches
  // no open request.
  ASSERT_TRUE(readOne(*f.conn));
  ASSERT_TRUE(readOne(*f.conn));

  // Three replies give two lines, as only the one for the number 7 is dropped.
  for (RequestId id : {RequestId::Number("7"), RequestId::String("7"), RequestId::Number("7.0")}) {
    f.conn->Write(bg, Message::Result(id, core::Json::object()));
  }
  EXPECT_EQ(f.out.Writes(), (std::vector<std::string>{R"({"jsonrpc":"2.0","id":"7","result":{}})"
                                                      "\n",
                                                      R"({"jsonrpc":"2.0","id":7.0,"result":{}})"
                                                      "\n"}));

  // The mark ended with its request: the id can be used again.
  f.in.FeedLine(R"({"jsonrpc":"2.0","method":"tools/call","id":7})");
  ASSERT_TRUE(readOne(*f.conn));
  f.conn->Write(bg, Message::Result(RequestId::Number("7"), core::Json::object()));
  f.conn->Write(bg, Message::Result(RequestId::Number("8"), core::Json::object()));
  std::vector<std::string> writes = f.out.Writes();
  ASSERT_EQ(writes.size(), 4u);
  EXPECT_EQ(writes[2], R"({"jsonrpc":"2.0","id":7,"result":{}})"
                       "\n");
  EXPECT_EQ(writes[3], R"({"jsonrpc":"2.0","id":8,"result":{}})"
                       "\n");
}

TEST(LineTransport, ReplyErrorsAreRedacted) {
  Fixture f;
  const core::Context bg = core::Context::Background();
  f.conn->Write(bg, Message::Failure(RequestId::Number("1"),
                                     WireError(-32000, "login failed password=hunter2", R"( "password=hunter2" )")));
  // The code and data come from the WireError inside, the message from the wrapper alone, so
  // "inner" is not sent. Redacted data is written with sorted keys, and 1.50 keeps its digits.
  f.conn->Write(bg, Message::Failure(RequestId::Number("2"),
                                     core::Wrap("call failed password=hunter2",
                                                WireError(-32001, "inner", R"({"password":"hunter2","n":1.50})"))));
  // An error with no WireError inside is sent with code 0 and without a data member.
  f.conn->Write(bg, Message::Failure(RequestId::String("3"), core::ErrCanceled));
  EXPECT_EQ(f.out.Writes(),
            (std::vector<std::string>{
                R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"login failed password=[REDACTED]","data":"password=[REDACTED]"}})"
                "\n",
                R"({"jsonrpc":"2.0","id":2,"error":{"code":-32001,"message":"call failed password=[REDACTED]","data":{"n":1.50,"password":"[REDACTED]"}}})"
                "\n",
                R"({"jsonrpc":"2.0","id":"3","error":{"code":0,"message":"context canceled"}})"
                "\n"}));
}

// A JSON string is redacted as text and an object by its keys, which come out sorted. Data that
// does not parse, like the last row with its missing quote, is still redacted as raw text; blank
// data becomes empty.
TEST(RedactErrorData, StringsAsTextOthersAsJson) {
  struct Case {
    std::string data;
    std::string want;
  } cases[] = {
      {"", ""},
      {"  \n", ""},
      {R"("password=hunter2")", R"("password=[REDACTED]")"},
      {R"("plain text")", R"("plain text")"},
      {R"({"token":"abc","name":"x"})", R"({"name":"x","token":"[REDACTED]"})"},
      {R"(["a",2])", R"(["a",2])"},
      {R"("broken password=hunter2)", R"("broken password=[REDACTED])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(RedactErrorData(c.data), c.want);
  }
}

TEST(LineTransport, ConcurrentRepliesAreWholeLines) {
  Fixture f;
  const std::string big(10000, 'x');
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; t++) {
    // t is captured by value because the loop changes it while the threads run. Ids are t * 100 +
    // i with i below 50, so thread 2 uses 200 to 249 and no id repeats.
    writers.emplace_back([&, t] {
      for (int i = 0; i < 50; i++) {
        f.conn->Write(core::Context::Background(),
                      Message::Result(RequestId::Number(std::to_string(t * 100 + i)), core::Json{{"text", big}}));
      }
    });
  }
  for (std::thread& w : writers) w.join();
  std::vector<std::string> writes = f.out.Writes();
  ASSERT_EQ(writes.size(), 200u);
  for (const std::string& w : writes) {
    // The first newline must also be the last byte, so each recorded write holds exactly one
    // complete line.
    ASSERT_EQ(w.find('\n'), w.size() - 1);
    EXPECT_EQ(core::Parse(w)["result"]["text"], big);
  }
}

TEST(LineTransport, StdoutFailures) {
  Fixture f;
  f.out.FailWith("write /dev/stdout: broken pipe");
  try {
    f.conn->Write(core::Context::Background(), Message::Result(RequestId::Number("1"), core::Json::object()));
    // ADD_FAILURE lets the test continue to the reading half below, where FAIL would return at
    // once.
    ADD_FAILURE() << "no error";
  } catch (const StdoutWriteError& e) {
    EXPECT_EQ(e.message(), "failed to write to stdout: write /dev/stdout: broken pipe");
  }
  // The reader's own error reply failing ends reading with that error.
  f.in.FeedLine("not json");
  try {
    readOne(*f.conn);
    ADD_FAILURE() << "no error";
  } catch (const StdoutWriteError& e) {
    EXPECT_EQ(e.message(), "failed to write to stdout: write /dev/stdout: broken pipe");
  }
}

TEST(LineTransport, StdinErrorEndsReading) {
  Fixture f;
  // A failing input must throw, so that a caller can tell it from the nullopt of an ordinary end
  // of input.
  f.in.FailWith("read /dev/stdin: input/output error");
  try {
    readOne(*f.conn);
    FAIL() << "no error";
  } catch (const core::Error& e) {
    EXPECT_EQ(e.message(), "stdin error: read /dev/stdin: input/output error");
  }
}

TEST(LineTransport, LastLineWithoutLineEndThenEndOfInput) {
  Fixture f;
  // Feed, unlike FeedLine, adds no line end, so it is the end of input that completes this
  // message. After that, every further Read keeps returning nullopt.
  f.in.Feed(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  f.in.End();
  std::optional<Message> msg = readOne(*f.conn);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->method, "ping");
  EXPECT_FALSE(readOne(*f.conn));
  EXPECT_FALSE(readOne(*f.conn));
}

TEST(LineTransport, ReadEndsWithItsContext) {
  Fixture f;
  core::Context ctx = core::Context::Background().WithCancel();
  // Cancelled before the Read and with no input waiting, so only the context can end the call.
  ctx.Cancel();
  try {
    f.conn->Read(ctx);
    FAIL() << "no error";
  } catch (const core::Error& e) {
    EXPECT_TRUE(core::Is(e, core::ErrCanceled));
  }
  // The fixture's destructor closes the connection again, so Close has to tolerate a second call.
  // Reading after a close gives nullopt, not an error.
  f.conn->Close();
  EXPECT_FALSE(readOne(*f.conn));
}

}  // namespace
}  // namespace mcpserver
