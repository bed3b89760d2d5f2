#include "velmora/rpc.h"

#include <gtest/gtest.h>

#include "velmora/wsconn.h"

namespace velmora {
namespace {

using core::Json;

TEST(DecodeResponseTest, KeepsRawIdAndResultBytes) {
  RPCResponse r = decodeResponse(R"( {"jsonrpc":"2.0", "id" : 7 ,"result": {"b": 1,  "a":[1.50, 2e3, "x\"y"]} } )");
  EXPECT_EQ(r.ID, "7");
  EXPECT_EQ(r.Result, R"({"b": 1,  "a":[1.50, 2e3, "x\"y"]})");
  EXPECT_FALSE(r.Error.has_value());

  r = decodeResponse(R"({"id":"7","result":null,"id":"8"})");
  EXPECT_EQ(r.ID, R"("8")");  // a repeated member keeps its last value
  EXPECT_EQ(r.Result, "null");

  r = decodeResponse(R"({"jsonrpc":"2.0","method":"core.event","params":{}})");
  EXPECT_EQ(r.Method, "core.event");
  EXPECT_TRUE(r.ID.empty());
  EXPECT_TRUE(decodeResponse("null").Result.empty());
}

TEST(DecodeResponseTest, ReadsTheErrorMember) {
  RPCResponse r = decodeResponse(
      R"({"id":3,"error":{"code":-32001,"message":"Method call error","data":{"error":2,"errname":"ENOENT",)"
      R"("reason":"not found","trace":{"frames":[1]},"extra":null,"unknown":true}}})");
  ASSERT_TRUE(r.Error.has_value());
  EXPECT_EQ(r.Error->Code, -32001);
  EXPECT_EQ(r.Error->Message, "Method call error");
  ASSERT_TRUE(r.Error->Data.has_value());
  EXPECT_EQ(r.Error->Data->Error, 2);
  EXPECT_EQ(r.Error->Data->Errname, "ENOENT");
  EXPECT_EQ(r.Error->Data->Reason, "not found");
  ASSERT_TRUE(r.Error->Data->Trace.has_value());
  EXPECT_EQ(core::Encode(*r.Error->Data->Trace), R"({"frames":[1]})");
  EXPECT_FALSE(r.Error->Data->Extra.has_value());
  EXPECT_FALSE(decodeResponse(R"({"id":3,"error":null})").Error.has_value());
}

TEST(DecodeResponseTest, RefusesWhatIsNotAReplyFrame) {
  const char* const cases[] = {
      "",
      "{",
      R"({"id":1,})",
      R"({"id":01})",
      R"({"id":1} x)",
      R"({"result":"a)"
      "\n"
      R"("})",
      R"([1])",
      R"("text")",
      R"({"jsonrpc":2})",
      R"({"method":["x"]})",
      R"({"error":"boom"})",
      R"({"error":{"code":1.5}})",
      R"({"error":{"code":1e3}})",
      R"({"error":{"message":7}})",
      R"({"error":{"data":"x"}})",
      R"({"error":{"data":{"error":"2"}}})",
      R"({"error":{"data":{"errname":1}}})",
      R"({"result":[1,2,]})",
      R"({"result":"\x"})",
  };
  for (const char* in : cases) {
    SCOPED_TRACE(in);
    EXPECT_THROW(decodeResponse(in), core::Error);
  }
}

TEST(DecodeResponseTest, HandlesDeepNestingWithoutRecursion) {
  std::string deep = R"({"id":1,"result":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(decodeResponse(deep).Result.size(), 200000u);
}

TEST(ResponseKeyTest, MatchesNumbersAndTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"7", "7"},
      {R"("7")", "7"},
      {R"("\u0037")", "7"},
      {R"("abc")", "abc"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", ""},
      {"7.0", ""},
      {"-1", ""},
      {"-0", ""},
      {"1e3", ""},
      {"null", ""},
      {"", ""},
      {"true", ""},
      {"[7]", ""},
      {R"({"id":7})", ""},
  };
  for (const auto& [raw, want] : cases) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(responseKey(raw), want);
  }
}

TEST(EncodeRequestTest, WritesMembersInOrderAndSortsParameterKeys) {
  Json obj = Json::object();
  obj["z"] = "<a&b>";
  obj["a"] = 1;
  EXPECT_EQ(encodeRequest(12, "pool.query", Json::array({obj, nullptr})),
            R"({"jsonrpc":"2.0","id":12,"method":"pool.query","params":[{"a":1,"z":"\u003ca\u0026b\u003e"},null]})");
  EXPECT_EQ(encodeRequest(1, "system.info", nullptr), R"({"jsonrpc":"2.0","id":1,"method":"system.info","params":[]})");
  EXPECT_EQ(encodeRequest(2, "core.ping", core::RawNumber("1.50")),
            R"({"jsonrpc":"2.0","id":2,"method":"core.ping","params":[1.50]})");
  EXPECT_THROW(encodeRequest(3, "x", Json::array({std::nan("")})), core::Error);
}

TEST(ToAPIErrorTest, FoldsTheDataRecordIn) {
  struct Case {
    std::string name;
    std::string error;  // the reply's error member
    int64_t code;
    std::string message;
  };
  const Case cases[] = {
      {"no data", R"({"code":-32601,"message":"Method not found"})", -32601, "Method not found"},
      {"errname and reason",
       R"({"code":-32001,"message":"Method call error","data":{"error":2,"errname":"ENOENT","reason":"tank/x does not exist"}})",
       2, "[ENOENT] tank/x does not exist"},
      {"zero data.error keeps the code", R"({"code":-32001,"message":"m","data":{"error":0,"errname":"","reason":""}})",
       -32001, "m"},
      {"reason already names it",
       R"({"code":1,"message":"m","data":{"errname":"EINVAL","reason":"[EINVAL] bad name"}})", 1, "[EINVAL] bad name"},
      {"errname without reason", R"({"code":1,"message":"Method call error","data":{"errname":"EPERM"}})", 1,
       "[EPERM] Method call error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RPCResponse r = decodeResponse(R"({"id":1,"error":)" + c.error + "}");
    APIError a = toAPIError(*r.Error);
    EXPECT_EQ(a.Code, c.code);
    EXPECT_EQ(a.Message, c.message);
  }
  EXPECT_FALSE(toAPIError(*decodeResponse(R"({"error":{"code":1,"message":"m"}})").Error).Trace.has_value());
}

APIError apiError(const std::string& errorMember) {
  return toAPIError(*decodeResponse(R"({"id":1,"error":)" + errorMember + "}").Error);
}

TEST(FormatAPIErrorTest, BuildsTheWholeText) {
  Json params = Json::parse(R"([{"name":"tank/x","options":{"password":"hunter2","b":[1]}}, "y"])");
  APICallError e = formatAPIErrorWithContext(
      apiError(
          R"({"code":-32001,"message":"Method call error","data":{"error":22,"errname":"EINVAL",)"
          R"("reason":"bad key key-123 given","trace":"Traceback: key-123","extra":{"field":"name","why":"<bad>"}}})"),
      "pool.dataset.create", params, "key-123");
  EXPECT_EQ(e.Message(), "[EINVAL] bad key [REDACTED] given");
  EXPECT_EQ(e.Code(), 22);
  EXPECT_EQ(e.Trace(), "Traceback: [REDACTED]");
  EXPECT_EQ(e.message(),
            "API error: [EINVAL] bad key [REDACTED] given (code 22)\n"
            "\n"
            "Request:\n"
            "  Method: pool.dataset.create\n"
            "  Params: [\n"
            "    {\n"
            "      \"name\": \"tank/x\",\n"
            "      \"options\": {\n"
            "        \"b\": [\n"
            "          1\n"
            "        ],\n"
            "        \"password\": \"[REDACTED]\"\n"
            "      }\n"
            "    },\n"
            "    \"y\"\n"
            "  ]\n"
            "\n"
            "Details: {\n"
            "  \"field\": \"name\",\n"
            "  \"why\": \"\\u003cbad\\u003e\"\n"
            "}");
}

TEST(FormatAPIErrorTest, HidesLoginParametersAndLeavesOutEmptyParts) {
  Json login = Json::parse(R"([{"api_key":"key-123","mechanism":"API_KEY_PLAIN","username":"admin"}])");
  APICallError e =
      formatAPIErrorWithContext(apiError(R"({"code":13,"message":"denied"})"), "auth.login_ex", login, "key-123");
  EXPECT_EQ(e.message(),
            "API error: denied (code 13)\n\nRequest:\n  Method: auth.login_ex\n  Params: [\n    \"[REDACTED]\"\n  ]");
  EXPECT_EQ(e.Details(), "");
  EXPECT_EQ(e.Trace(), "");

  e = formatAPIErrorWithContext(apiError(R"({"code":1,"message":"m","data":{"trace":""}})"), "system.info",
                                Json::array(), "key-123");
  EXPECT_EQ(e.message(), "API error: m (code 1)\n\nRequest:\n  Method: system.info");
  EXPECT_EQ(e.Trace(), "\"\"");
  e = formatAPIErrorWithContext(apiError(R"({"code":1,"message":"m","data":{"trace":{"class":"E","token":"abc"}}})"),
                                "system.info", Json::array(), "key-123");
  EXPECT_EQ(e.Trace(), "{\n  \"class\": \"E\",\n  \"token\": \"[REDACTED]\"\n}");
}

TEST(APICallErrorTest, MapServerTextReplacesOnlyServerTexts) {
  APICallError e("m secret", 5, "pool.query", "[\n    \"secret\"\n  ]", "d secret", "t secret");
  auto hide = [](const std::string& s) {
    std::string out = s;
    for (size_t p; (p = out.find("secret")) != std::string::npos;) out.replace(p, 6, "***");
    return out;
  };
  APICallError m = e.MapServerText(hide);
  EXPECT_EQ(m.Message(), "m ***");
  EXPECT_EQ(m.Details(), "d ***");
  EXPECT_EQ(m.Trace(), "t ***");
  EXPECT_EQ(m.Params(), e.Params());
  EXPECT_EQ(m.Code(), 5);
  EXPECT_EQ(m.message(),
            "API error: m *** (code 5)\n\nRequest:\n  Method: pool.query\n  Params: [\n    \"secret\"\n  ]\n\nDetails: "
            "d ***");
}

TEST(RedactParamsTest, HidesAuthParametersWhole) {
  Json params = Json::parse(R"(["admin", {"api_key":"k"}, 3])");
  EXPECT_EQ(redactParams("auth.login_ex", params).dump(), R"(["[REDACTED]","[REDACTED]","[REDACTED]"])");
  EXPECT_EQ(core::Encode(redactParams("pool.query", core::Parse(R"([{"password":"p","name":"n"}])"))),
            R"([{"name":"n","password":"[REDACTED]"}])");
  EXPECT_EQ(params.dump(), R"(["admin",{"api_key":"k"},3])");
}

TEST(ReadErrorTest, NamesTheLimits) {
  core::Error closed = readError(CloseFrameError("websocket: close 1009 (message too big)", 1009));
  EXPECT_EQ(closed.message(),
            "Velmora closed the connection because a request was too large for its API (limit 64 KiB per message); the "
            "oversized request was not executed. Reduce the size of the input and try again; the connection is "
            "re-established on the next request (websocket: close 1009 (message too big))");
  EXPECT_NE(core::As<CloseFrameError>(closed), nullptr);
  EXPECT_EQ(readError(ReadLimitError("websocket: read limit exceeded")).message(),
            "the Velmora response was larger than 10 MiB; narrow the query with filters or a limit and try again. The "
            "connection is re-established on the next request (websocket: read limit exceeded)");
  EXPECT_EQ(readError(CloseFrameError("websocket: close 1000 (normal)", 1000)).message(),
            "failed to read response: websocket: close 1000 (normal)");
  EXPECT_EQ(errRequestTooLarge("pool.dataset.create", 65537).message(),
            "request too large for the Velmora API: the pool.dataset.create request is 64.0 KiB, over the 64 KiB limit "
            "for a single API message; nothing was sent to Velmora and nothing was executed. Reduce the size of the "
            "input and try again");
}

TEST(LogSafeTest, EscapesLineBreaksAndCuts) {
  EXPECT_EQ(logSafe("7\n2024/01/01 00:00:00 forged\r\t\x01"), "7\\n2024/01/01 00:00:00 forged\\r\\t\\x01");
  std::string longText(300, 'a');
  EXPECT_EQ(logSafe(longText), std::string(200, 'a') + "...");
  EXPECT_EQ(logSafe(std::string(199, 'a') + "é"), std::string(199, 'a') + "...");
}

TEST(DebugFromEnvTest, IsOnUnlessAFalseWord) {
  const std::pair<const char*, bool> cases[] = {
      {nullptr, false}, {"", false},      {"0", false}, {"no", false}, {"OFF", false},
      {"FALSE", false}, {" false", true}, {" 0", true}, {"yes", true}, {"1", true},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in ? in : "(unset)");
    EXPECT_EQ(debugFromEnv(in), want);
  }
}

}  // namespace
}  // namespace velmora
