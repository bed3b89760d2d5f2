#include "velmora/rpc.h"

#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <vector>

#include "internal/core/log.h"
#include "internal/core/text.h"
#include "redact/redact.h"
#include "velmora/wsconn.h"

namespace velmora {

namespace {

core::Error badFrame(std::string_view why) { return core::Error("invalid reply frame: " + std::string(why)); }

// A validating scanner over one JSON text that yields the exact byte spans
// of values, so the raw id and result can be kept as received.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  struct Member {
    std::string_view key;  // raw, quotes included
    std::string_view value;
  };

  // The whole text as one value (white space around it allowed), in one
  // pass; when it is an object, its members are stored in *members.
  std::string_view document(std::vector<Member>* members) {
    space();
    const size_t start = pos_;
    if (pos_ >= s_.size() || s_[pos_] != '{') return document();
    ++pos_;
    space();
    if (peek() == '}') {
      ++pos_;
    } else {
      for (;;) {
        space();
        Member m;
        m.key = string();
        space();
        expect(':');
        space();
        m.value = value();
        members->push_back(m);
        space();
        const char n = peek();
        ++pos_;
        if (n == '}') break;
        if (n != ',') {
          --pos_;
          throw badFrame(fmt::format("unexpected character at offset {}", pos_));
        }
      }
    }
    std::string_view v = s_.substr(start, pos_ - start);
    space();
    if (pos_ != s_.size()) throw badFrame("text after the JSON value");
    return v;
  }

  // The whole text as one value (white space around it allowed).
  std::string_view document() {
    space();
    std::string_view v = value();
    space();
    if (pos_ != s_.size()) throw badFrame("text after the JSON value");
    return v;
  }

  // The members of an object span (already validated by value()).
  static std::vector<Member> members(std::string_view object) {
    Scanner sc(object);
    std::vector<Member> out;
    sc.expect('{');
    sc.space();
    if (sc.peek() == '}') return out;
    for (;;) {
      sc.space();
      Member m;
      m.key = sc.string();
      sc.space();
      sc.expect(':');
      sc.space();
      m.value = sc.value();
      out.push_back(m);
      sc.space();
      if (sc.peek() == ',') {
        ++sc.pos_;
        continue;
      }
      sc.expect('}');
      return out;
    }
  }

 private:
  char peek() {
    if (pos_ >= s_.size()) throw badFrame("unexpected end of JSON input");
    return s_[pos_];
  }
  void expect(char c) {
    if (peek() != c) throw badFrame(fmt::format("expected '{}' at offset {}", c, pos_));
    ++pos_;
  }
  void space() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  std::string_view string() {
    size_t start = pos_;
    expect('"');
    for (;;) {
      char c = peek();
      ++pos_;
      if (c == '"') return s_.substr(start, pos_ - start);
      if (static_cast<unsigned char>(c) < 0x20) throw badFrame("control character in a string");
      if (c != '\\') continue;
      char e = peek();
      ++pos_;
      if (e == 'u') {
        for (int k = 0; k < 4; ++k) {
          char h = peek();
          ++pos_;
          if (!std::isxdigit(static_cast<unsigned char>(h))) throw badFrame("invalid \\u escape");
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        throw badFrame("invalid escape in a string");
      }
    }
  }

  void digits() {
    size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    if (pos_ == start) throw badFrame("invalid number");
  }

  void number() {
    if (peek() == '-') ++pos_;
    if (peek() == '0') {
      ++pos_;
    } else {
      digits();
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      digits();
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      digits();
    }
  }

  void literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) throw badFrame(fmt::format("invalid literal at offset {}", pos_));
    pos_ += word.size();
  }

  // One value of any depth, without recursion.
  std::string_view value() {
    size_t start = pos_;
    std::vector<char> open;  // the closing bracket each open container expects
    for (;;) {
      space();
      char c = peek();
      bool scalar = true;
      if (c == '{' || c == '[') {
        ++pos_;
        space();
        if (peek() == (c == '{' ? '}' : ']')) {
          ++pos_;
        } else {
          open.push_back(c == '{' ? '}' : ']');
          if (c == '{') memberKey();
          scalar = false;
        }
      } else if (c == '"') {
        string();
      } else if (c == 't') {
        literal("true");
      } else if (c == 'f') {
        literal("false");
      } else if (c == 'n') {
        literal("null");
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        number();
      } else {
        throw badFrame(fmt::format("unexpected character at offset {}", pos_));
      }
      if (!scalar) continue;
      // After a complete value: close containers or go on with the next element.
      for (;;) {
        if (open.empty()) return s_.substr(start, pos_ - start);
        space();
        char n = peek();
        if (n == ',') {
          ++pos_;
          if (open.back() == '}') memberKey();
          break;
        }
        if (n != open.back()) throw badFrame(fmt::format("unexpected character at offset {}", pos_));
        ++pos_;
        open.pop_back();
      }
    }
  }

  void memberKey() {
    space();
    string();
    space();
    expect(':');
  }

  std::string_view s_;
  size_t pos_ = 0;
};

std::string decodeString(std::string_view raw) { return core::Parse(raw).get<std::string>(); }

bool isNull(std::string_view raw) { return raw == "null"; }

std::string textMember(std::string_view raw, std::string_view name) {
  if (isNull(raw)) return {};
  if (raw.empty() || raw[0] != '"') throw badFrame(std::string(name) + " is not a text");
  return decodeString(raw);
}

int64_t intMember(std::string_view raw, std::string_view name) {
  if (isNull(raw)) return 0;
  int64_t v = 0;
  auto res = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (res.ec != std::errc() || res.ptr != raw.data() + raw.size()) {
    throw badFrame(std::string(name) + " is not an integer");
  }
  return v;
}

std::optional<core::Json> anyMember(std::string_view raw) {
  if (isNull(raw)) return std::nullopt;
  core::ParseOptions options;
  options.keepNumberText = true;
  return core::Parse(raw, options);
}

RPCErrorData decodeErrorData(std::string_view raw) {
  if (raw.empty() || raw[0] != '{') throw badFrame("error.data is not an object");
  RPCErrorData d;
  for (const auto& m : Scanner::members(raw)) {
    std::string key = decodeString(m.key);
    if (key == "error") {
      d.Error = intMember(m.value, "error.data.error");
    } else if (key == "errname") {
      d.Errname = textMember(m.value, "error.data.errname");
    } else if (key == "reason") {
      d.Reason = textMember(m.value, "error.data.reason");
    } else if (key == "trace") {
      d.Trace = anyMember(m.value);
    } else if (key == "extra") {
      d.Extra = anyMember(m.value);
    }
  }
  return d;
}

RPCError decodeError(std::string_view raw) {
  if (raw.empty() || raw[0] != '{') throw badFrame("error is not an object");
  RPCError e;
  for (const auto& m : Scanner::members(raw)) {
    std::string key = decodeString(m.key);
    if (key == "code") {
      e.Code = intMember(m.value, "error.code");
    } else if (key == "message") {
      e.Message = textMember(m.value, "error.message");
    } else if (key == "data") {
      if (isNull(m.value)) {
        e.Data.reset();
      } else {
        e.Data = decodeErrorData(m.value);
      }
    }
  }
  return e;
}

// The JSON text without white space outside strings.
std::string compact(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool inString = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (inString) {
      out += c;
      if (c == '\\' && i + 1 < raw.size()) {
        out += raw[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') inString = true;
    out += c;
  }
  return out;
}

std::string encodeText(const std::string& s) { return core::Encode(core::Json(s)); }

std::string encodeValue(const core::Json& v) {
  core::EncodeOptions options;
  options.sortKeys = true;
  return core::Encode(v, options);
}

std::string encodeIndented(const core::Json& v, const std::string& prefix) {
  core::EncodeOptions options;
  options.sortKeys = true;
  options.indent = true;
  options.prefix = prefix;
  options.indentUnit = "  ";
  return core::Encode(v, options);
}

std::atomic<bool> gDebugLogging{debugFromEnv(std::getenv("VELMORA_MCP_DEBUG"))};

}  // namespace

bool debugLoggingEnabled() { return gDebugLogging.load(); }
void setDebugLoggingEnabled(bool on) { gDebugLogging.store(on); }

namespace {

// The fields of a reply but its result, whose raw span is returned (empty
// when absent).
std::string_view decodeFields(std::string_view message, RPCResponse& r) {
  Scanner sc(message);
  std::vector<Scanner::Member> members;
  std::string_view doc = sc.document(&members);
  if (isNull(doc)) return {};
  if (doc[0] != '{') throw badFrame("not a JSON object");
  std::string_view result;
  for (const auto& m : members) {
    // Plain keys are their own text; only an escaped key needs decoding.
    const std::string_view plain = m.key.substr(1, m.key.size() - 2);
    const std::string key = plain.find('\\') == std::string_view::npos ? std::string(plain) : decodeString(m.key);
    if (key == "jsonrpc") {
      r.JSONRPC = textMember(m.value, "jsonrpc");
    } else if (key == "id") {
      r.ID = std::string(m.value);
    } else if (key == "method") {
      r.Method = textMember(m.value, "method");
    } else if (key == "result") {
      result = m.value;
    } else if (key == "error") {
      if (isNull(m.value)) {
        r.Error.reset();
      } else {
        r.Error = decodeError(m.value);
      }
    }
  }
  return result;
}

}  // namespace

RPCResponse decodeResponse(std::string_view message) {
  RPCResponse r;
  r.Result = std::string(decodeFields(message, r));
  return r;
}

RPCResponse decodeResponseOwned(std::string&& message) {
  RPCResponse r;
  const std::string_view result = decodeFields(message, r);
  if (result.empty()) return r;
  // The result is most of a large reply: it keeps the message's bytes.
  const size_t offset = static_cast<size_t>(result.data() - message.data());
  const size_t size = result.size();
  message.resize(offset + size);
  message.erase(0, offset);
  r.Result = std::move(message);
  return r;
}

std::string encodeResponseForLog(const RPCResponse& f) {
  std::string out = "{\"jsonrpc\":" + encodeText(f.JSONRPC);
  if (!f.ID.empty()) out += ",\"id\":" + compact(f.ID);
  if (!f.Method.empty()) out += ",\"method\":" + encodeText(f.Method);
  if (!f.Result.empty()) out += ",\"result\":" + compact(f.Result);
  if (f.Error) {
    out += fmt::format(",\"error\":{{\"code\":{},\"message\":{}", f.Error->Code, encodeText(f.Error->Message));
    if (const auto& d = f.Error->Data) {
      out += fmt::format(",\"data\":{{\"error\":{},\"errname\":{},\"reason\":{}", d->Error, encodeText(d->Errname),
                         encodeText(d->Reason));
      if (d->Trace) out += ",\"trace\":" + encodeValue(*d->Trace);
      if (d->Extra) out += ",\"extra\":" + encodeValue(*d->Extra);
      out += "}";
    }
    out += "}";
  }
  out += "}";
  return out;
}

core::Json paramsList(const core::Json& params) {
  if (params.is_null()) return core::Json::array();
  if (params.is_array()) return params;
  return core::Json::array({params});
}

std::string encodeRequest(uint64_t id, const std::string& method, const core::Json& params) {
  return fmt::format("{{\"jsonrpc\":\"2.0\",\"id\":{},\"method\":{},\"params\":{}}}", id, encodeText(method),
                     encodeValue(paramsList(params)));
}

std::string responseKey(std::string_view raw) {
  if (raw.empty() || isNull(raw)) return {};
  if (raw[0] == '"') return decodeString(raw);
  uint64_t v = 0;
  auto res = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (res.ec != std::errc() || res.ptr != raw.data() + raw.size() || raw[0] == '-') return {};
  return std::to_string(v);
}

APIError toAPIError(const RPCError& err) {
  APIError a;
  a.Code = err.Code;
  a.Message = err.Message;
  if (!err.Data) return a;
  const RPCErrorData& d = *err.Data;
  if (d.Error != 0) a.Code = d.Error;
  if (!d.Reason.empty()) a.Message = d.Reason;
  if (!d.Errname.empty() && a.Message.find(d.Errname) == std::string::npos) {
    a.Message = "[" + d.Errname + "] " + a.Message;
  }
  a.Trace = d.Trace;
  a.Extra = d.Extra;
  return a;
}

std::string scrubSecrets(std::string_view apiKey, std::string_view text) {
  std::string s(text);
  if (!apiKey.empty()) {
    std::string out;
    size_t pos = 0;
    for (size_t hit = s.find(apiKey); hit != std::string::npos; hit = s.find(apiKey, pos)) {
      out.append(s, pos, hit - pos);
      out += redact::kRedacted;
      pos = hit + apiKey.size();
    }
    out.append(s, pos);
    s = std::move(out);
  }
  return redact::Text(s);
}

core::Json redactParams(const std::string& method, const core::Json& params) {
  core::Json list = paramsList(params);
  core::Json out = core::Json::array();
  bool auth = method.rfind("auth.", 0) == 0;
  for (const auto& p : list) out.push_back(auth ? core::Json(std::string(redact::kRedacted)) : redact::Value(p));
  return out;
}

APICallError formatAPIErrorWithContext(const APIError& err, const std::string& method, const core::Json& params,
                                       std::string_view apiKey) {
  std::string message = scrubSecrets(apiKey, err.Message);
  std::string paramsText, details, trace;
  core::Json list = paramsList(params);
  if (!list.empty()) {
    try {
      paramsText = encodeIndented(redactParams(method, list), "  ");
    } catch (const std::exception&) {
      paramsText.clear();
    }
  }
  if (err.Extra) {
    try {
      details = scrubSecrets(apiKey, encodeIndented(redact::Value(*err.Extra), ""));
    } catch (const std::exception&) {
      details.clear();
    }
  }
  if (err.Trace) {
    const core::Json& t = *err.Trace;
    if (t.is_string() && !t.get_ref<const std::string&>().empty()) {
      trace = scrubSecrets(apiKey, t.get_ref<const std::string&>());
    } else {
      try {
        trace = scrubSecrets(apiKey, encodeIndented(redact::Value(t), ""));
      } catch (const std::exception&) {
        trace.clear();
      }
    }
  }
  if (debugLoggingEnabled() && !trace.empty()) core::Logf("Velmora API error trace for {}: {}", method, trace);
  return APICallError(std::move(message), err.Code, method, std::move(paramsText), std::move(details),
                      std::move(trace));
}

std::string logSafe(std::string_view text) {
  constexpr size_t kMaxBytes = 200;
  std::string_view cut = core::CutUtf8(text, kMaxBytes);
  std::string out;
  for (char c : cut) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  if (cut.size() < text.size()) out += "...";
  return out;
}

core::Error readError(const core::Error& err) {
  if (const auto* c = core::As<CloseFrameError>(err); c != nullptr && c->Code() == 1009) {
    return core::Error(fmt::format("Velmora closed the connection because a request was too large for its API (limit "
                                   "{} KiB per message); the oversized request was not executed. Reduce the size of "
                                   "the input and try again; the connection is re-established on the next request "
                                   "({})",
                                   64, err.message()),
                       err);
  }
  if (core::As<ReadLimitError>(err) != nullptr) {
    return core::Error(fmt::format("the Velmora response was larger than {} MiB; narrow the query with filters or a "
                                   "limit and try again. The connection is re-established on the next request ({})",
                                   10, err.message()),
                       err);
  }
  return core::Wrap("failed to read response", err);
}

core::Error errRequestTooLarge(const std::string& method, size_t size) {
  return core::Error(
      fmt::format("request too large for the Velmora API: the {} request is {:.1f} KiB, over the {} "
                  "KiB limit for a single API message; nothing was sent to Velmora and nothing was "
                  "executed. Reduce the size of the input and try again",
                  method, static_cast<double>(size) / 1024, kMaxRequestBytes / 1024));
}

bool debugFromEnv(const char* value) {
  if (value == nullptr) return false;
  std::string v = core::ToLower(value);
  return !(v.empty() || v == "0" || v == "no" || v == "off" || v == "false");
}

}  // namespace velmora
