// The wire shapes of the server, in one place: JSON-RPC 2.0 messages (request
// ids told apart by type and exact text, wire errors) and the MCP results of
// both protocol generations served on one connection: the legacy generation
// that an initialize request selects, and the stateless 2026-07-28 generation
// whose requests name their version and client capabilities in _meta.
// Pure functions and plain values; thread-safe. Nothing here does I/O.
#pragma once

#include <array>
#include <compare>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/errors.h"
#include "internal/core/json.h"

namespace mcp {

// JSON-RPC 2.0 and MCP error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kUnsupportedProtocolVersion = -32022;
// Too many tool calls are waiting for a call slot.
inline constexpr int kServerBusy = -32000;

// A request id: a JSON number, kept as the exact text received, or a string.
// 7, 7.0 and "7" are three different ids.
class RequestId {
 public:
  enum class Kind { kNone, kNumber, kString };

  RequestId() = default;  // no id: a notification, or a null id in a reply
  static RequestId Number(std::string text) { return RequestId(Kind::kNumber, std::move(text)); }
  static RequestId String(std::string text) { return RequestId(Kind::kString, std::move(text)); }
  // The id of a decoded "id" member (numbers as raw numbers or plain
  // numbers); nullopt for anything but a number or a string.
  static std::optional<RequestId> FromJson(const core::Json& v);

  Kind kind() const { return kind_; }
  bool IsNone() const { return kind_ == Kind::kNone; }
  const std::string& text() const { return text_; }
  // The id as it goes on the wire: null, the number's exact text, a string.
  core::Json ToJson() const;
  // For log lines: <nil>, the number, or the string in double quotes.
  std::string Printed() const;

  auto operator<=>(const RequestId&) const = default;

 private:
  RequestId(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_ = Kind::kNone;
  std::string text_;
};

// A JSON-RPC error reply: code, message and optional data (raw JSON text).
class WireError : public core::ErrorBase<WireError> {
 public:
  WireError(int code, std::string message, std::string data = {})
      : ErrorBase(std::move(message)), code_(code), data_(std::move(data)) {}
  int code() const { return code_; }
  const std::string& data() const { return data_; }

 private:
  int code_;
  std::string data_;
};

// One JSON-RPC 2.0 message. Params and results keep numbers as the exact
// text received (raw numbers).
struct Message {
  enum class Kind { kRequest, kNotification, kResponse };
  Kind kind = Kind::kRequest;
  RequestId id;                              // requests and responses
  std::string method;                        // requests and notifications
  core::Json params;                         // null when absent
  core::Json result;                         // a response without error
  std::shared_ptr<const core::Error> error;  // a failed response: a WireError or any error

  static Message Request(RequestId id, std::string method, core::Json params);
  static Message Notification(std::string method, core::Json params);
  static Message Result(RequestId id, core::Json result);
  static Message Failure(RequestId id, const core::Error& error);
};

// Reads one decoded JSON document as a JSON-RPC 2.0 message (decode it with
// raw numbers kept). Throws core::Error describing what is wrong.
Message DecodeMessage(const core::Json& doc);
// DecodeMessage that moves the params out of doc instead of copying them;
// doc keeps its other members (its id for an error reply).
Message TakeMessage(core::Json& doc);
// The message as a JSON document. The error of a response must be a
// WireError by now (the transport converts other errors).
core::Json EncodeMessage(const Message& message);

// A copy of v with every raw number turned into a plain number: an integer
// literal that fits 64 bits stays that integer (exact, above 2^53 too),
// anything else becomes a double; nullopt when a number does not fit a
// double.
std::optional<core::Json> PlainNumbers(const core::Json& v);

// ---- MCP ----

struct Implementation {
  std::string name;
  std::string version;
};

enum class Generation { kLegacy, kModern };

// The client as one request sees it: the generation, the protocol version,
// and the client's capabilities (from initialize in the legacy generation,
// from the request's _meta in 2026-07-28; null when the client declared
// none).
struct Peer {
  Generation generation = Generation::kLegacy;
  std::string protocolVersion;
  core::Json clientCapabilities;
};

inline constexpr std::string_view kModernVersion = "2026-07-28";
inline constexpr std::array<std::string_view, 4> kLegacyVersions = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                                    "2025-11-25"};
inline constexpr std::string_view kMetaProtocolVersion = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kMetaClientCapabilities = "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view kMetaClientInfo = "io.modelcontextprotocol/clientInfo";
inline constexpr std::string_view kMetaServerInfo = "io.modelcontextprotocol/serverInfo";

// How long a 2026-07-28 client may cache the tool list, and for whom.
inline constexpr int64_t kToolListTtlMs = 300000;
inline constexpr std::string_view kToolListCacheScope = "private";

// The version a legacy initialize settles on: the requested one when it is a
// legacy version served here, else the newest legacy version.
std::string NegotiateLegacyVersion(const core::Json& requested);
// Whether a legacy version knows the "mode" member of elicitation requests.
bool LegacyVersionHasElicitationModes(std::string_view version);

core::Json InitializeResult(std::string_view version, const Implementation& server);
// The server/discover result. The server is named twice: under _meta, where
// the 2026-07-28 generation looks for it, and in the body, for clients that
// read it there.
core::Json DiscoverResult(const Implementation& server);
// The capabilities advertised by both generations: tools only.
core::Json ServerCapabilities();

// The client capabilities named by the _meta of a 2026-07-28 request, or
// nullopt when params name no protocol version (a legacy request). Throws
// WireError -32022 for a version not served here (data: supported and
// requested) and -32602 when the client capabilities are missing or not an
// object.
std::optional<core::Json> ModernClientCapabilities(const core::Json& params);

// The tools/list result: {"tools": [...]}, plus resultType, ttlMs and
// cacheScope in the 2026-07-28 generation.
core::Json ToolsListResult(Generation generation, const core::Json& tools);

// What a tools/call handler answers: one text item (or none, when the call
// asks for input), the error flag, and the input requests (name -> {"method",
// "params"}) with their request state.
struct ToolResult {
  std::optional<std::string> text;
  bool isError = false;
  core::Json inputRequests;  // null: none
  std::string requestState;
  // A legacy client's answers are waited for until inputDeadline at most;
  // then the call ends with an error result of inputExpiredText.
  std::optional<core::TimePoint> inputDeadline;
  std::string inputExpiredText;

  bool NeedsInput() const { return inputRequests.is_object() && !inputRequests.empty(); }
};

// The tools/call result: content and isError, with resultType "complete" in
// the 2026-07-28 generation; a result that needs input becomes resultType
// "input_required" with inputRequests and requestState there. (The legacy
// generation sends input requests as requests of their own instead.)
core::Json CallResult(Generation generation, const ToolResult& result);

// The params of one input request sent as a server request to a legacy
// client: "mode" is left out for versions that do not know it.
core::Json LegacyInputRequestParams(std::string_view version, const core::Json& params);

// tools/call params with the answers of a legacy client added as
// inputResponses and the request state echoed.
core::Json WithInputResponses(const core::Json& params, const core::Json& responses, const std::string& requestState);

}  // namespace mcp
