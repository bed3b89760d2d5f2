#include "velmora/rpc.h"

#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <charconv>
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
// A JSON library would hand them back re-encoded (another spelling of a
// number or an escape, large numbers rounded); the members are decoded from
// the spans afterwards.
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

  // A string span, quotes included. Escapes are checked, not decoded: decoding
  // is left to the few members that are read as texts.
  std::string_view string() {
    size_t start = pos_;
    expect('"');
    for (;;) {
      // Up to the next quote, backslash or control character at once.
      pos_ = core::StringRunEnd(s_, pos_, /*stopAtHigh=*/false);
      char c = peek();
      ++pos_;
      if (c == '"') return s_.substr(start, pos_ - start);
      // JSON allows no raw control character inside a string.
      if (static_cast<unsigned char>(c) < 0x20) throw badFrame("control character in a string");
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

  // The JSON number grammar: an optional minus, 0 or digits without a leading
  // zero, then an optional fraction and exponent, each with at least one digit.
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
  // A reply of up to 10 MiB of brackets would overflow the I/O thread's stack
  // under a recursive parser; an explicit stack of expected closers cannot.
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
        // An empty container is complete at once and is treated like a scalar below.
        if (peek() == (c == '{' ? '}' : ']')) {
          ++pos_;
        } else {
          open.push_back(c == '{' ? '}' : ']');
          // An object's first member starts with its key; the loop then reads its value.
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
          // After a comma inside an object comes the next key, then its value.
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

// The span is already validated, so the JSON reader only decodes its escapes.
std::string decodeString(std::string_view raw) { return core::Parse(raw).get<std::string>(); }

bool isNull(std::string_view raw) { return raw == "null"; }

// A member that must be a text; null reads as absent, any other kind is a fault.
std::string textMember(std::string_view raw, std::string_view name) {
  if (isNull(raw)) return {};
  if (raw.empty() || raw[0] != '"') throw badFrame(std::string(name) + " is not a text");
  return decodeString(raw);
}

// A member that must be a whole number: from_chars refuses fractions and
// exponents, and a value beyond 64 bits is a fault rather than a rounded one.
int64_t intMember(std::string_view raw, std::string_view name) {
  if (isNull(raw)) return 0;
  int64_t v = 0;
  auto res = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (res.ec != std::errc() || res.ptr != raw.data() + raw.size()) {
    throw badFrame(std::string(name) + " is not an integer");
  }
  return v;
}

// Trace and extra are shown to people: numbers keep their text exactly as sent.
std::optional<core::Json> anyMember(std::string_view raw) {
  if (isNull(raw)) return std::nullopt;
  core::ParseOptions options;
  options.keepNumberText = true;
  return core::Parse(raw, options);
}

// Unknown members are ignored, so a newer middleware may add fields freely.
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
        // "data": null is the same as no data; a repeated key keeps the last value.
        e.Data.reset();
      } else {
        e.Data = decodeErrorData(m.value);
      }
    }
  }
  return e;
}

// The JSON text without white space outside strings.
// The raw spans may be indented over many lines; a log line must stay one line.
std::string compact(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool inString = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (inString) {
      out += c;
      if (c == '\\' && i + 1 < raw.size()) {
        // The escaped character is copied as it is, so an escaped quote does not end the string.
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

// Sorted keys make a frame's bytes depend only on its values, whatever order the caller built.
std::string encodeValue(const core::Json& v) {
  core::EncodeOptions options;
  options.sortKeys = true;
  return core::Encode(v, options);
}

// The indented form used inside error texts (params, details, trace).
std::string encodeIndented(const core::Json& v, const std::string& prefix) {
  core::EncodeOptions options;
  options.sortKeys = true;
  options.indent = true;
  options.prefix = prefix;
  options.indentUnit = "  ";
  return core::Encode(v, options);
}

// Off until start-up sets it: the program reads VELMORA_MCP_DEBUG through
// its environment lookup, like every other setting.
std::atomic<bool> gDebugLogging{false};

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
  // An empty frame (null) has no id and no error: it is dropped as a notification.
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
      // Kept raw: responseKey decides what counts as an id.
      r.ID = std::string(m.value);
    } else if (key == "method") {
      r.Method = textMember(m.value, "method");
    } else if (key == "result") {
      // Kept raw: callers get the result exactly as the middleware wrote it.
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

// Written from the decoded fields, so the log shows what this side understood,
// with the raw id and result compacted to one line.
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

// JSON-RPC positional parameters are always a list: null is none, any other single value is one.
core::Json paramsList(const core::Json& params) {
  if (params.is_null()) return core::Json::array();
  if (params.is_array()) return params;
  return core::Json::array({params});
}

// The method goes through the encoder too, so a name with quotes cannot break the frame.
std::string encodeRequest(uint64_t id, const std::string& method, const core::Json& params) {
  return fmt::format("{{\"jsonrpc\":\"2.0\",\"id\":{},\"method\":{},\"params\":{}}}", id, encodeText(method),
                     encodeValue(paramsList(params)));
}

std::string responseKey(std::string_view raw) {
  if (raw.empty() || isNull(raw)) return {};
  // A middleware that echoes the id as a text still reaches its call: "7" and 7 share a key.
  if (raw[0] == '"') return decodeString(raw);
  uint64_t v = 0;
  auto res = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  // Only what this client sends can match: a whole unsigned number. 7.0, 1e3
  // or -1 have no key, so they can never be taken for another call's reply.
  if (res.ec != std::errc() || res.ptr != raw.data() + raw.size() || raw[0] == '-') return {};
  return std::to_string(v);
}

APIError toAPIError(const RPCError& err) {
  APIError a;
  a.Code = err.Code;
  a.Message = err.Message;
  if (!err.Data) return a;
  const RPCErrorData& d = *err.Data;
  // The middleware's own error number and reason are more telling than the
  // generic JSON-RPC code and message; the errname is added unless already said.
  if (d.Error != 0) a.Code = d.Error;
  if (!d.Reason.empty()) a.Message = d.Reason;
  if (!d.Errname.empty() && a.Message.find(d.Errname) == std::string::npos) {
    a.Message = "[" + d.Errname + "] " + a.Message;
  }
  a.Trace = d.Trace;
  a.Extra = d.Extra;
  return a;
}

// The key is replaced by its exact text first: the free-text redaction
// recognises secrets by shape and could miss a key of an unusual form.
std::string scrubSecrets(const redact::Literals& secrets, std::string_view text) {
  return redact::Text(secrets.Remove(text));
}

core::Json redactParams(const std::string& method, const core::Json& params) {
  core::Json list = paramsList(params);
  core::Json out = core::Json::array();
  // Credentials travel only in auth.* calls: their parameters are hidden whole, not by field name.
  bool auth = method.rfind("auth.", 0) == 0;
  for (const auto& p : list) out.push_back(auth ? core::Json(std::string(redact::kRedacted)) : redact::Value(p));
  return out;
}

namespace {

// Every text inside v.
void allTexts(const core::Json& v, std::vector<std::string>& out) {
  if (v.is_string()) {
    out.push_back(v.get<std::string>());
  } else if (v.is_structured()) {
    for (const auto& e : v) allTexts(e, out);
  }
}

// The texts of v that its redaction replaced whole.
void hiddenTexts(const core::Json& v, const core::Json& redacted, std::vector<std::string>& out) {
  if (redacted.is_string() && redacted.get_ref<const std::string&>() == redact::kRedacted) {
    if (!(v.is_string() && v.get_ref<const std::string&>() == redact::kRedacted)) allTexts(v, out);
    return;
  }
  if (v.is_object() && redacted.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (auto r = redacted.find(it.key()); r != redacted.end()) hiddenTexts(it.value(), *r, out);
    }
  } else if (v.is_array() && redacted.is_array() && v.size() == redacted.size()) {
    for (size_t i = 0; i < v.size(); ++i) hiddenTexts(v[i], redacted[i], out);
  }
}

}  // namespace

std::vector<std::string> callSecrets(const core::Json& params) {
  // By the values' own keys, also for a login, whose parameters the log hides
  // whole: its user name is no secret to remove wherever it shows.
  const core::Json list = paramsList(params);
  std::vector<std::string> out;
  hiddenTexts(list, redact::Value(list), out);
  return out;
}

redact::Literals callLiterals(std::string_view apiKey, const core::Json& params) {
  std::vector<std::string> secrets = callSecrets(params);
  secrets.emplace_back(apiKey);
  return redact::Literals(secrets);
}

APICallError formatAPIErrorWithContext(const APIError& err, const std::string& method, const core::Json& params,
                                       std::string_view apiKey, const redact::Literals* held) {
  // The appliance may echo the call's secrets as well as the key, and those
  // of any job still followed.
  const redact::Literals secrets = callLiterals(apiKey, params);
  const auto scrubAll = [&](std::string_view text) {
    return scrubSecrets(secrets, held != nullptr ? held->Remove(text) : std::string(text));
  };
  // The middleware's texts may echo what it was sent, the key included: every one
  // of them is scrubbed; parameters are redacted, and any field that cannot be
  // encoded is left empty rather than failing the error itself.
  std::string message = scrubAll(err.Message);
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
      details = scrubAll(encodeIndented(redact::Value(*err.Extra), ""));
    } catch (const std::exception&) {
      details.clear();
    }
  }
  if (err.Trace) {
    const core::Json& t = *err.Trace;
    // A traceback sent as one text keeps its line breaks, rather than being shown as a quoted JSON string.
    if (t.is_string() && !t.get_ref<const std::string&>().empty()) {
      trace = scrubAll(t.get_ref<const std::string&>());
    } else {
      try {
        trace = scrubAll(encodeIndented(redact::Value(t), ""));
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
  // Cut on a UTF-8 boundary and escaped, so a middleware text can neither flood
  // the log nor start a forged log line.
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
  // 1009 is the middleware refusing a message over its 64 KiB limit: the request
  // it closed on was never executed, which the caller needs to know.
  if (const auto* c = core::As<CloseFrameError>(err); c != nullptr && c->Code() == 1009) {
    return core::Error(fmt::format("Velmora closed the connection because a request was too large for its API (limit "
                                   "{} KiB per message); the oversized request was not executed. Reduce the size of "
                                   "the input and try again; the connection is re-established on the next request "
                                   "({})",
                                   64, err.message()),
                       err);
  }
  // The reply passed this side's 10 MiB read limit (ConnSettings::readLimit).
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
