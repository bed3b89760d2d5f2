#include "transport.h"

#include <fmt/format.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "internal/core/log.h"
#include "internal/core/text.h"
#include "redact/redact.h"

namespace mcpserver {

namespace {

// Nesting deeper than this is refused as malformed JSON.
constexpr size_t kMaxJsonDepth = 512;

// What the reader thread hands to Read: a message, or the error or end of
// input that ended reading.
struct Item {
  std::optional<Message> msg;
  std::exception_ptr err;  // neither: the end of input
};

// The connection's state, shared by the connection and its reader thread,
// which may outlive the connection object.
struct ConnState {
  ConnState(mcp::ByteSource& in, ByteSink& out, int64_t maxLineBytes, bool debug)
      : in(in), out(out), maxLineBytes(maxLineBytes), debug(debug), reader(in, maxLineBytes) {}

  mcp::ByteSource& in;
  ByteSink& out;
  const int64_t maxLineBytes;
  const bool debug;
  mcp::LineReader reader;  // the reader thread's only

  std::mutex writeMu;  // one output line at a time

  // Open requests: received and not yet answered. A request id may be in
  // use twice at once (a client fault), hence the count.
  struct Call {
    int open = 0;
    bool cancelled = false;
  };
  std::mutex callsMu;  // guards calls
  std::map<RequestId, Call> calls;

  std::mutex handoffMu;  // guards slot, ended, closed
  std::condition_variable handoffCv;
  std::optional<Item> slot;   // the item waiting for Read
  std::optional<Item> ended;  // the item that ended reading, once taken
  bool closed = false;

  void readLoop();
  bool deliver(Item item);
  void finish(Item item);
  std::optional<Message> decode(std::string_view line);
  void track(const Message& m);
  bool answered(const RequestId& id);
  void writeError(const RequestId& id, int code, std::string_view message);
  void writeLine(std::string bytes);
};

void ConnState::readLoop() {
  for (;;) {
    std::optional<std::string_view> line;
    try {
      line = reader.ReadLine();
    } catch (const core::Error& e) {
      // Any other read fault ends the session; an overlong line costs only that request.
      if (!core::Is(e, mcp::ErrLineTooLong)) {
        return finish(Item{{}, std::make_exception_ptr(core::Wrap("stdin error", e))});
      }
      // The line's content is never logged: it was not read whole and may hold a secret.
      core::Logf("Rejected a request longer than {} bytes", maxLineBytes);
      // The line's id was never read, so the error goes out with a null id.
      try {
        writeError(RequestId(), kInvalidRequest, fmt::format("Request too large: the limit is {} bytes", maxLineBytes));
      } catch (...) {
        return finish(Item{{}, std::current_exception()});
      }
      continue;
    } catch (...) {
      return finish(Item{{}, std::make_exception_ptr(core::Wrap("stdin error", core::CurrentError()))});
    }
    // The end of input is handed on like a message, so that Read returns it after what came before.
    if (!line) return finish(Item{});
    std::optional<Message> msg;
    try {
      msg = decode(*line);
    } catch (...) {
      return finish(Item{{}, std::current_exception()});
    }
    // A line answered here (malformed, ignored) yields no message; reading goes on.
    // A closed connection ends the reader without an item: nobody will read it.
    if (msg && !deliver(Item{std::move(msg), {}})) return;
  }
}

// Hands item to Read once the slot is free, without waiting for Read to
// take it, so the reader goes back to its input at once; false when the
// connection closed first.
bool ConnState::deliver(Item item) {
  std::unique_lock<std::mutex> lock(handoffMu);
  // One item at a time: a client that floods input waits here instead of growing a queue without bound.
  handoffCv.wait(lock, [&] { return !slot || closed; });
  if (closed) return false;
  slot = std::move(item);
  lock.unlock();
  handoffCv.notify_all();
  return true;
}

void ConnState::finish(Item item) {
  {
    std::lock_guard<std::mutex> lock(handoffMu);
    // After Close nobody reads the end any more.
    if (closed) return;
  }
  deliver(std::move(item));
}

std::optional<Message> ConnState::decode(std::string_view line) {
  // Lines are logged redacted: requests carry passwords and keys in their arguments.
  if (debug) core::Logf("[STDIN] {}", redact::JSON(line));
  core::Json doc;
  try {
    // The depth limit keeps a deeply nested line from exhausting the stack of the parser.
    doc = core::Parse(line, {.keepNumberText = true, .maxDepth = kMaxJsonDepth});
  } catch (const core::Error& e) {
    if (debug) core::Logf("Parse error: {}", redact::Text(e.message()));
    // A line that is not JSON has no id to answer; null tells the client it was unreadable.
    writeError(RequestId(), kParseError, "Parse error: " + e.message());
    return std::nullopt;
  }
  Message msg;
  try {
    msg = DecodeMessage(doc);
  } catch (const core::Error& e) {
    if (debug) core::Logf("Invalid request: {}", redact::Text(e.message()));
    RequestId id;
    // Echo the id when it can be read, so that the client can match the refusal to its request.
    if (doc.is_object() && doc.contains("id")) id = RequestId::FromJson(doc["id"]).value_or(RequestId());
    writeError(id, kInvalidRequest, "Invalid Request: " + e.message());
    return std::nullopt;
  }
  // A request sent without an id would get no answer; running it unseen (a destructive tool) is worse than dropping it.
  if (msg.kind == Message::Kind::kNotification && !msg.method.starts_with("notifications/")) {
    if (debug) core::Logf("Ignoring {} sent without an id (a notification)", redact::Text(msg.method));
    return std::nullopt;
  }
  // Responses are not tracked: they answer this server's own requests.
  if (msg.kind != Message::Kind::kResponse) {
    if (debug) core::Logf("Handling method: {} (id: {})", redact::Text(msg.method), redact::Text(msg.id.Printed()));
    track(msg);
  }
  return msg;
}

void ConnState::track(const Message& m) {
  if (m.kind == Message::Kind::kRequest) {
    std::lock_guard<std::mutex> lock(callsMu);
    // Tracked as soon as it is read, so that a cancellation arriving before the call starts still finds it.
    calls[m.id].open++;
    return;
  }
  if (m.method != "notifications/cancelled" || !m.params.is_object()) return;
  auto it = m.params.find("requestId");
  if (it == m.params.end()) return;
  std::optional<RequestId> id = RequestId::FromJson(*it);
  if (!id) return;
  std::lock_guard<std::mutex> lock(callsMu);
  auto call = calls.find(*id);
  if (call != calls.end()) call->second.cancelled = true;
}

// Whether the reply to id must be dropped; the reply closes one request of
// that id either way.
bool ConnState::answered(const RequestId& id) {
  std::lock_guard<std::mutex> lock(callsMu);
  auto it = calls.find(id);
  // A reply to an id never tracked (a refused line) is always written.
  if (it == calls.end()) return false;
  bool cancelled = it->second.cancelled;
  // The entry goes with its last open request, so the map does not grow with every id ever used.
  if (--it->second.open <= 0) calls.erase(it);
  return cancelled;
}

void ConnState::writeError(const RequestId& id, int code, std::string_view message) {
  core::Json reply{
      // The message may quote the offending input, which can hold a secret.
      {"error", {{"code", code}, {"message", redact::Text(message)}}}, {"id", id.ToJson()}, {"jsonrpc", "2.0"}};
  std::string bytes;
  try {
    core::EncodeOptions sorted;
    // Sorted keys keep these replies byte-stable for clients that compare them.
    sorted.sortKeys = true;
    bytes = core::Encode(reply, sorted);
  } catch (const core::Error& e) {
    throw core::Wrap("failed to marshal response", e);
  }
  writeLine(std::move(bytes));
}

void ConnState::writeLine(std::string line) {
  // One line at a time, so that replies from concurrent calls never interleave.
  std::lock_guard<std::mutex> lock(writeMu);
  if (debug) core::Logf("[STDOUT] {}", redact::JSON(line));
  line.push_back('\n');
  try {
    out.Write(line);
  } catch (const core::Error& e) {
    // Its own type lets the session tell a broken stdout from a failed call.
    throw StdoutWriteError(e);
  } catch (...) {
    throw StdoutWriteError(core::CurrentError());
  }
}

class LineConn : public Connection {
 public:
  explicit LineConn(std::shared_ptr<ConnState> state)
      : state_(std::move(state)), reader_([s = state_] { s->readLoop(); }) {}

  // A reader thread whose input could be closed ends soon and is waited
  // for; one blocked on an input that cannot be closed is left behind (it
  // shares the state, so it never reads freed memory of its own).
  ~LineConn() override {
    Close();
    if (dynamic_cast<Closer*>(&state_->in) != nullptr) {
      reader_.join();
    } else {
      reader_.detach();
    }
  }

  std::optional<Message> Read(const core::Context& ctx) override {
    ConnState& s = *state_;
    core::Context::Registration wake = ctx.OnDone([&s] {
      std::lock_guard<std::mutex> lock(s.handoffMu);
      s.handoffCv.notify_all();
    });
    std::unique_lock<std::mutex> lock(s.handoffMu);
    s.handoffCv.wait(lock, [&] { return s.slot || s.ended || s.closed || ctx.Done(); });
    if (s.slot) {
      Item item = std::move(*s.slot);
      s.slot.reset();
      // The end of input stays visible to every later Read, not only the first.
      if (!item.msg) s.ended = item;
      s.handoffCv.notify_all();
      return take(item);
    }
    if (s.ended) return take(*s.ended);
    if (s.closed) return std::nullopt;
    // Only the caller's context ended; the connection and its reader go on.
    throw *ctx.Err();
  }

  void Write(const core::Context&, const Message& message) override {
    ConnState& s = *state_;
    const Message* out = &message;
    Message redacted;
    if (message.kind == Message::Kind::kResponse) {
      // A client that cancelled a request expects no reply to it.
      if (!message.id.IsNone() && s.answered(message.id)) {
        if (s.debug) core::Logf("Dropping the reply to cancelled request {}", redact::Text(message.id.Printed()));
        return;
      }
      if (message.error) {  // only an error reply changes; a result is not copied
        redacted = RedactResponseError(message);
        out = &redacted;
      }
    }
    std::string bytes;
    try {
      // Compact encoding: one message must stay one line.
      bytes = core::Encode(EncodeMessage(*out));
    } catch (const core::Error& e) {
      throw core::Wrap("failed to marshal response", e);
    }
    s.writeLine(std::move(bytes));
  }

  void Close() override {
    ConnState& s = *state_;
    {
      std::lock_guard<std::mutex> lock(s.handoffMu);
      if (s.closed) return;
      s.closed = true;
    }
    s.handoffCv.notify_all();
    // Closing the input wakes a reader blocked on it, so its thread can be joined.
    if (auto* closer = dynamic_cast<Closer*>(&s.in)) closer->Close();
  }

  std::string SessionID() const override { return {}; }

 private:
  static std::optional<Message> take(const Item& item) {
    if (item.err) std::rethrow_exception(item.err);
    return item.msg;
  }

  std::shared_ptr<ConnState> state_;
  std::thread reader_;
};

}  // namespace

std::unique_ptr<Connection> LineTransport::Connect(const core::Context&) {
  return std::make_unique<LineConn>(std::make_shared<ConnState>(in_, out_, maxLineBytes_, debug_));
}

Message RedactResponseError(const Message& response) {
  // Results are redacted by the tools that shape them; only errors are rewritten here.
  if (response.kind != Message::Kind::kResponse || !response.error) return response;
  const core::Error& err = *response.error;
  int code = 0;
  std::string data;
  // An error without a wire code goes out with 0, as EncodeMessage writes it.
  if (const WireError* wire = core::As<WireError>(err)) {
    code = wire->code();
    data = wire->data();
  }
  Message out = response;
  out.error = std::make_shared<WireError>(code, redact::Text(err.message()), RedactErrorData(data));
  return out;
}

std::string RedactErrorData(std::string_view data) {
  std::string_view trimmed = core::TrimSpace(data);
  // No data stays no data; a blank one is not sent as an empty string.
  if (trimmed.empty()) return {};
  // Data that is not a JSON string is redacted as JSON, keeping its shape.
  if (trimmed.front() != '"') return redact::JSON(trimmed);
  std::optional<core::Json> decoded = core::TryParse(trimmed);
  if (!decoded || !decoded->is_string()) return redact::Text(trimmed);
  try {
    return core::EncodeCompact(core::Json(redact::Text(decoded->get<std::string>())));
  // A text the encoder refuses is replaced whole rather than sent unredacted.
  } catch (...) {
    return "\"[REDACTED]\"";
  }
}

}  // namespace mcpserver
