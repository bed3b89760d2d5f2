// Feeds arbitrary bytes to the MCP session as its standard input, with a
// registry of small tools (text answered in memory, a confirmation prompt, a
// reply error that the listing hides),
// and checks that every line it writes is one valid JSON-RPC 2.0 message.
// Each line of the input is also decoded directly, through both protocol
// generations and the elicitation reader.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/core/json.h"
#include "internal/core/log.h"
#include "mcp/protocol.h"
#include "mcp/results.h"
#include "mcp/session.h"
#include "mcp/types.h"

namespace {

using namespace mcp;

// Serves the input once, front to back: with 10 bytes and a 4-byte buffer, successive reads return
// 4, 4, 2 and then 0 from there on.
class BytesSource : public ByteSource {
 public:
  explicit BytesSource(std::string_view data) : data_(data) {}
  size_t Read(char* buf, size_t n) override {
    size_t take = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, take);
    pos_ += take;
    return take;
  }

 private:
  // A view, not a copy, so the bytes must outlive the source.
  std::string_view data_;
  size_t pos_ = 0;
};

class CheckingSink : public ByteSink {
 public:
  void Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Each Write must hold exactly one whole line, so the first newline has to be the last byte.
    // Two lines in one call fail, because find stops at the earlier newline. The empty test comes
    // first since back() needs at least one byte.
    if (data.empty() || data.back() != '\n' || data.find('\n') != data.size() - 1) std::abort();
    core::Json m = core::Parse(data.substr(0, data.size() - 1), {true, 10000});
    if (!m.is_object() || m.value("jsonrpc", "") != "2.0") std::abort();
    if (m.contains("method")) {  // a server request or notification
      if (!m["method"].is_string()) std::abort();
      return;
    }
    if (!m.contains("id")) std::abort();
    const core::Json& id = m["id"];
    // A null id is allowed: JSON-RPC uses it in replies to requests whose id could not be read.
    if (!(id.is_null() || id.is_string() || core::IsNumber(id))) std::abort();
    // Equal answers mean both members or neither; a reply must have exactly one of them.
    if (m.contains("result") == m.contains("error")) std::abort();
    if (m.contains("error")) {
      const core::Json& e = m["error"];
      if (!e.is_object() || !core::IsNumber(e["code"]) || !e["message"].is_string()) std::abort();
    }
  }

 private:
  std::mutex mu_;
};

// One stateless object fills three roles, so a single instance can serve successive sessions.
class Tools : public mcp::ToolRegistry, public mcp::ToolCallerElicit, public mcp::ConfirmationTokens {
 public:
  mcp::Reply CallTool(const core::Context& ctx, const std::string& name, const core::Json& args) override {
    return CallToolElicit(ctx, name, args, {}).reply;
  }
  mcp::ElicitResult CallToolElicit(const core::Context&, const std::string& name, const core::Json& args,
                                   const mcp::Elicitation& e) override {
    // The arguments come back as the reply text, which carries fuzzed content through to the
    // output checks.
    if (name == "echo") return {core::EncodeIndented(args), {}};
    if (name == "confirm") {
      // Without a response the call ends in a prompt and an empty reply. With one, a response
      // error is thrown, and otherwise approved picks the text.
      if (!e.hasResponse) {
        return {"", mcp::ElicitPrompt{"Confirm?", "0123456789abcdef0123456789abcdef", core::Duration{0}, ""}};
      }
      if (e.responseErr) throw core::Error(e.responseErr->message());
      return {e.approved ? "done" : "declined", {}};
    }
    if (name == "reply")
      throw mcp::ReplyError("refused", R"({"confirmation_token":"0123456789abcdef0123456789abcdef"})");
    throw core::Error("unknown tool: " + name);
  }
  std::vector<mcp::Tool> ListTools() const override {
    return {mcp::Tool{"confirm", "", core::Json{{"type", "object"}}, mcp::ToolAnnotations{false, true, false, false}},
            mcp::Tool{"echo", "", core::Json{{"type", "object"}}, mcp::ToolAnnotations{true, false, true, false}}};
  }
  // Finds "reply" although ListTools leaves it out, so a lookup by name can succeed for an
  // unlisted tool.
  ToolInfo FindTool(std::string_view name) const override {
    return ToolInfo{name == "echo" || name == "confirm" || name == "reply", name == "echo"};
  }
  // The same literal stands in the prompt and in the body of the reply error; change all three
  // together.
  bool IsConfirmationToken(std::string_view t) const override { return t == "0123456789abcdef0123456789abcdef"; }
};

// Without a final newline, nl is npos: substr takes the rest and data becomes empty, which ends
// the loop.
void decodeLines(std::string_view data) {
  while (!data.empty()) {
    size_t nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    data = nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
    std::optional<core::Json> doc = core::TryParse(line, {true, 512});
    if (!doc) continue;
    // The first core::Error ends the work on this line only; another exception type escapes and
    // fails the run.
    try {
      Message m = DecodeMessage(*doc);
      core::Encode(EncodeMessage(m.kind == Message::Kind::kResponse && m.error ? RedactResponseError(m) : m));
      std::optional<core::Json> caps = ModernClientCapabilities(m.params);
      // Capabilities found in the params make the peer modern; otherwise it is legacy with null
      // capabilities.
      Peer peer{caps ? Generation::kModern : Generation::kLegacy, "2025-11-25", caps.value_or(core::Json())};
      elicitationFromRequest(peer, m.params);
      PlainNumbers(m.params);
    } catch (const core::Error&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static bool quiet = [] {
    core::SetLogSink([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  static Tools tools;  // outlives tool threads that a session left running
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  decodeLines(data);
  BytesSource in(data);
  CheckingSink out;
  SessionLimits limits;
  limits.maxLineBytes = 4096;
  // Declared after in and out, so it is destroyed before them.
  Session session(tools, "fuzz", false, in, out, limits);
  try {
    session.Run(core::Context::Background());
  } catch (const core::Error&) {
  }
  return 0;
}
