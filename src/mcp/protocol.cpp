#include "mcp/protocol.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "internal/core/text.h"

namespace mcp {

namespace {

// Numbers keep their literal text, so that ids and large integers come back exactly as the peer wrote them.
core::ParseOptions rawNumbers() {
  core::ParseOptions options;
  options.keepNumberText = true;
  return options;
}

const core::Json* member(const core::Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A JSON-RPC error code is a 32-bit integer; 1.0 counts, 1.5 and 1e10 do not.
bool isIntegral(const core::Json& v) {
  std::optional<double> d = core::NumberValue(v);
  return d && std::isfinite(*d) && std::trunc(*d) == *d && std::fabs(*d) <= 2147483647.0;
}

// The error member of a response, as a WireError.
WireError decodeWireError(const core::Json& e) {
  if (!e.is_object()) throw core::Error("error must be an object");
  const core::Json* code = member(e, "code");
  // A reply that breaks these rules is refused whole; guessing its meaning could report a failure as success.
  if (code == nullptr || !isIntegral(*code)) throw core::Error("error code must be an integer");
  const core::Json* message = member(e, "message");
  if (message == nullptr || !message->is_string()) throw core::Error("error message must be a string");
  std::string data;
  // Data of any shape is kept as its text, so that a reply forwards it unchanged.
  if (const core::Json* d = member(e, "data")) data = core::EncodeCompact(*d);
  return WireError(static_cast<int>(*core::NumberValue(*code)), message->get<std::string>(), std::move(data));
}

core::Json contentOf(const ToolResult& r) {
  core::Json content = core::Json::array();
  if (r.text) content.push_back(core::Json{{"type", "text"}, {"text", *r.text}});
  return content;
}

}  // namespace

// ---- JSON-RPC ----

std::optional<RequestId> RequestId::FromJson(const core::Json& v) {
  // A numeric id is echoed as written: 1.0 and 1 are different ids to the client.
  if (core::IsRawNumber(v)) return Number(core::RawNumberText(v));
  // A number parsed without its text is printed back in its shortest form.
  if (v.is_number()) return Number(core::EncodeCompact(v));
  if (v.is_string()) return String(v.get<std::string>());
  return std::nullopt;
}

core::Json RequestId::ToJson() const {
  switch (kind_) {
    case Kind::kNumber:
      return core::RawNumber(text_);
    case Kind::kString:
      return text_;
    case Kind::kNone:
      break;
  }
  return nullptr;
}

std::string RequestId::Printed() const {
  switch (kind_) {
    case Kind::kNumber:
      return text_;
    case Kind::kString:
      return core::Quote(text_);
    case Kind::kNone:
      break;
  }
  return "<nil>";
}

Message Message::Request(RequestId id, std::string method, core::Json params) {
  Message m;
  m.kind = Kind::kRequest;
  m.id = std::move(id);
  m.method = std::move(method);
  m.params = std::move(params);
  return m;
}

Message Message::Notification(std::string method, core::Json params) {
  Message m;
  m.kind = Kind::kNotification;
  m.method = std::move(method);
  m.params = std::move(params);
  return m;
}

Message Message::Result(RequestId id, core::Json result) {
  Message m;
  m.kind = Kind::kResponse;
  m.id = std::move(id);
  m.result = std::move(result);
  return m;
}

Message Message::Failure(RequestId id, const core::Error& error) {
  Message m;
  m.kind = Kind::kResponse;
  m.id = std::move(id);
  m.error = error.Clone();
  return m;
}

Message DecodeMessage(const core::Json& doc) {
  core::Json copy = doc;
  return TakeMessage(copy);
}

Message TakeMessage(core::Json& doc) {
  // Batches (arrays) are not accepted: every line is one message.
  if (!doc.is_object()) throw core::Error("a JSON-RPC message must be a JSON object");
  const core::Json* version = member(doc, "jsonrpc");
  if (version == nullptr || !version->is_string() || version->get<std::string>() != "2.0") {
    throw core::Error("jsonrpc must be \"2.0\"");
  }
  const core::Json* id = member(doc, "id");
  if (const core::Json* method = member(doc, "method")) {
    if (!method->is_string() || method->get<std::string>().empty()) {
      throw core::Error("method must be a non-empty string");
    }
    auto params = doc.find("params");
    // Params are optional, but a scalar cannot carry named or positional arguments.
    if (params != doc.end() && !params->is_object() && !params->is_array() && !params->is_null()) {
      throw core::Error("params must be an object or an array");
    }
    Message m;
    m.method = method->get<std::string>();
    // The params move into the message instead of being copied; the rest of the document stays for the caller.
    if (params != doc.end()) m.params = std::move(*params);
    // No id at all makes a notification; a null id is a request with an invalid id.
    if (id == nullptr) {
      m.kind = Message::Kind::kNotification;
      return m;
    }
    std::optional<RequestId> rid = RequestId::FromJson(*id);
    if (!rid) throw core::Error("id must be a string or a number");
    m.kind = Message::Kind::kRequest;
    m.id = std::move(*rid);
    return m;
  }
  const core::Json* result = member(doc, "result");
  const core::Json* error = member(doc, "error");
  // A message without a method is a response, and must carry exactly one outcome.
  if (result == nullptr && error == nullptr) throw core::Error("a message needs a method, a result or an error");
  if (result != nullptr && error != nullptr) throw core::Error("a response cannot have both a result and an error");
  // Without an id a response cannot be matched to a request; null at least says it could not be.
  if (id == nullptr) throw core::Error("a response needs an id");
  Message m;
  m.kind = Message::Kind::kResponse;
  // A null id is allowed only on responses: the peer could not read the request's id.
  if (!id->is_null()) {
    std::optional<RequestId> rid = RequestId::FromJson(*id);
    if (!rid) throw core::Error("id must be a string or a number");
    m.id = std::move(*rid);
  }
  if (result != nullptr) {
    m.result = *result;
  } else {
    m.error = std::make_shared<WireError>(decodeWireError(*error));
  }
  return m;
}

core::Json EncodeMessage(const Message& message) {
  core::Json out = core::Json::object();
  out["jsonrpc"] = "2.0";
  switch (message.kind) {
    case Message::Kind::kRequest:
    case Message::Kind::kNotification:
      // A notification carries no id, not even a null one.
      if (message.kind == Message::Kind::kRequest) out["id"] = message.id.ToJson();
      out["method"] = message.method;
      if (!message.params.is_null()) out["params"] = message.params;
      return out;
    case Message::Kind::kResponse:
      break;
  }
  out["id"] = message.id.ToJson();
  if (!message.error) {
    out["result"] = message.result;
    return out;
  }
  core::Json error = core::Json::object();
  const WireError* wire = dynamic_cast<const WireError*>(message.error.get());
  // An error from outside the wire layer has no code of its own; 0 marks it.
  error["code"] = wire != nullptr ? wire->code() : 0;
  error["message"] = message.error->message();
  if (wire != nullptr && !wire->data().empty()) {
    // Data that is not JSON text is sent as a string rather than dropped.
    std::optional<core::Json> data = core::TryParse(wire->data(), rawNumbers());
    error["data"] = data ? *data : core::Json(wire->data());
  }
  out["error"] = std::move(error);
  return out;
}

// The integer an integer literal names, when it fits 64 bits signed or
// unsigned; a double would round one above 2^53.
std::optional<core::Json> exactInteger(const std::string& text) {
  // A fraction or an exponent is not an integer literal, even when its value is whole.
  if (text.find_first_of(".eE") != std::string::npos) return std::nullopt;
  int64_t i = 0;
  if (auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
      ec == std::errc() && end == text.data() + text.size()) {
    return core::Json(i);
  }
  uint64_t u = 0;
  if (auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), u);
      ec == std::errc() && end == text.data() + text.size()) {
    return core::Json(u);
  }
  return std::nullopt;
}

std::optional<core::Json> PlainNumbers(const core::Json& v) {
  // Integers stay exact; other numbers become doubles, which the tools read.
  if (core::IsRawNumber(v)) {
    if (std::optional<core::Json> i = exactInteger(core::RawNumberText(v))) return i;
    std::optional<double> d = core::NumberValue(v);
    // A literal no double can hold (such as 1e400) makes the whole value unusable.
    if (!d) return std::nullopt;
    return core::Json(*d);
  }
  // Any number anywhere inside decides the whole value, so nested ones are converted too.
  if (v.is_object()) {
    core::Json out = core::Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      std::optional<core::Json> item = PlainNumbers(it.value());
      if (!item) return std::nullopt;
      out[it.key()] = std::move(*item);
    }
    return out;
  }
  if (v.is_array()) {
    core::Json out = core::Json::array();
    for (const core::Json& item : v) {
      std::optional<core::Json> plain = PlainNumbers(item);
      if (!plain) return std::nullopt;
      out.push_back(std::move(*plain));
    }
    return out;
  }
  // Strings, booleans and null are plain already.
  return v;
}

// ---- MCP ----

std::string NegotiateLegacyVersion(const core::Json& requested) {
  if (requested.is_string()) {
    const std::string& v = requested.get_ref<const std::string&>();
    // An unknown or missing version gets the newest one this server speaks; the client decides whether to go on.
    if (std::find(kLegacyVersions.begin(), kLegacyVersions.end(), v) != kLegacyVersions.end()) return v;
  }
  return std::string(kLegacyVersions.back());
}

// Versions are dates, so comparing them as text orders them in time.
bool LegacyVersionHasElicitationModes(std::string_view version) { return version >= "2025-11-25"; }

core::Json ServerCapabilities() { return core::Json{{"tools", core::Json::object()}}; }

core::Json InitializeResult(std::string_view version, const Implementation& server) {
  return core::Json{{"protocolVersion", version},
                    {"capabilities", ServerCapabilities()},
                    {"serverInfo", {{"name", server.name}, {"version", server.version}}}};
}

core::Json DiscoverResult(const Implementation& server) {
  const core::Json info{{"name", server.name}, {"version", server.version}};
  // _meta goes last, after the members this result has always carried.
  return core::Json{{"resultType", "complete"},
                    {"supportedVersions", core::Json::array({kModernVersion})},
                    {"capabilities", ServerCapabilities()},
                    {"serverInfo", info},
                    {"_meta", {{kMetaServerInfo, info}}}};
}

std::optional<core::Json> ModernClientCapabilities(const core::Json& params) {
  const core::Json* meta = member(params, "_meta");
  if (meta == nullptr) return std::nullopt;
  const core::Json* version = member(*meta, kMetaProtocolVersion);
  // Without the version the request is a legacy one, even with other _meta.
  if (version == nullptr) return std::nullopt;
  // A modern request for another version is refused outright, naming the supported one.
  if (!version->is_string() || version->get<std::string>() != kModernVersion) {
    core::Json data{{"supported", core::Json::array({kModernVersion})}, {"requested", *version}};
    throw WireError(kUnsupportedProtocolVersion, "Unsupported protocol version", core::EncodeCompact(data));
  }
  const core::Json* caps = member(*meta, kMetaClientCapabilities);
  if (caps == nullptr || !caps->is_object()) {
    throw WireError(kInvalidParams, "Invalid params: _meta must carry the client capabilities as an object");
  }
  return *caps;
}

core::Json ToolsListResult(Generation generation, const core::Json& tools) {
  // Legacy clients know no caching hints; modern ones get how long the list holds.
  if (generation == Generation::kLegacy) return core::Json{{"tools", tools}};
  return core::Json{
      {"resultType", "complete"}, {"tools", tools}, {"ttlMs", kToolListTtlMs}, {"cacheScope", kToolListCacheScope}};
}

core::Json CallResult(Generation generation, const ToolResult& result) {
  if (generation == Generation::kLegacy) {
    return core::Json{{"content", contentOf(result)}, {"isError", result.isError}};
  }
  // A modern client answers input requests by calling again with the state it is given.
  if (result.NeedsInput()) {
    core::Json out{{"resultType", "input_required"}, {"inputRequests", result.inputRequests}};
    // No state is sent when the tool has none, rather than an empty string.
    if (!result.requestState.empty()) out["requestState"] = result.requestState;
    return out;
  }
  return core::Json{{"resultType", "complete"}, {"content", contentOf(result)}, {"isError", result.isError}};
}

core::Json LegacyInputRequestParams(std::string_view version, const core::Json& params) {
  core::Json out = params;
  // Clients of older versions reject a mode member they do not know.
  if (out.is_object() && !LegacyVersionHasElicitationModes(version)) out.erase("mode");
  return out;
}

core::Json WithInputResponses(const core::Json& params, const core::Json& responses, const std::string& requestState) {
  // The answers replace the last round's, and a new state replaces the old one.
  core::Json out = params.is_object() ? params : core::Json::object();
  out["inputResponses"] = responses;
  if (requestState.empty()) {
    out.erase("requestState");
  } else {
    out["requestState"] = requestState;
  }
  return out;
}

}  // namespace mcp
