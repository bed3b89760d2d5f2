// JSON values, reading and writing. Json is nlohmann's ordered_json: objects
// keep insertion order, so records built in code are written in field order,
// while Parse sorts the keys of every object it reads (a decoded map writes
// in sorted key order). Numbers read with keepNumberText stay the exact text
// received (a "raw number", see RawNumber) and are written back byte for byte.
// Encode never throws for values built by this module: invalid UTF-8 in a
// string is written as U+FFFD. Pure functions; thread-safe.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/core/errors.h"

namespace core {

using Json = nlohmann::ordered_json;

// Thrown by Parse: the text is not exactly one JSON document.
class JsonParseError : public ErrorBase<JsonParseError> {
 public:
  using ErrorBase::ErrorBase;
};

struct ParseOptions {
  bool keepNumberText = false;  // numbers become raw numbers instead of doubles
  size_t maxDepth = 1000;       // deeper nesting is a parse error (bounds the stack)
};

// Reads exactly one JSON document (surrounding white space allowed). Numbers
// become doubles (or raw numbers); object keys are sorted, a repeated key keeps
// its last value; invalid UTF-8 inside strings becomes U+FFFD.
// Throws JsonParseError with a message naming the offset on failure.
Json Parse(std::string_view text, const ParseOptions& options = {});
// Parse(text, options) of a reply that is a list of records, with only the
// members named in keep (and all under them) read from each object directly
// in the top-level list; any other document is read whole. The members not
// kept are checked but never built, so only the kept part of a large reply is
// ever in memory; the result and the errors are those of Parse.
Json ParseKeeping(std::string_view text, std::span<const std::string_view> keep, const ParseOptions& options = {});
// ParseKeeping of a top-level list without the list: each element is handed
// to each, with its text in text, as soon as it is read, and dropped after,
// so a large list is never in memory whole; the result is then an empty
// list. Any other document is returned as ParseKeeping reads it, and each is
// not called. The errors are those of Parse, thrown when they are reached,
// so each may already have seen the elements before the fault.
Json ParseElements(std::string_view text, std::span<const std::string_view> keep,
                   const std::function<void(Json&&, std::string_view)>& each, const ParseOptions& options = {});
// Like Parse, but returns nullopt instead of throwing.
std::optional<Json> TryParse(std::string_view text, const ParseOptions& options = {});

struct EncodeOptions {
  bool escapeHtml = true;  // write <, > and & as \u003c, \u003e, \u0026
  bool sortKeys = false;   // write every object's keys in byte order
  bool indent = false;     // one member per line
  std::string prefix{};    // with indent: put before every line but the first
  std::string indentUnit = "  ";
  // Non-zero: stop writing list elements and object members once the text
  // is longer than limit; the text written so far is the exact beginning of
  // the whole encoding and longer than limit.
  size_t limit = 0;
};

// Writes v. Compact unless options.indent. No trailing line feed. Doubles are
// written in the shortest form that reads back (1e+21 style only from 1e21 up
// or below 1e-6, as the wire format of the appliance and MCP clients expect);
// NaN and infinities cannot be written and make it throw core::Error.
std::string Encode(const Json& v, const EncodeOptions& options = {});

// Whether Encode can write v (no NaN, infinity or foreign value in it),
// found without writing it.
bool Encodable(const Json& v);

// Compact, HTML-escaped: the form for the wire and for hashes.
inline std::string EncodeCompact(const Json& v) { return Encode(v); }
// Two-space indent, HTML-escaped: the form of tool replies.
std::string EncodeIndented(const Json& v);

// Raw numbers: a number kept as the text it was received in.
Json RawNumber(std::string_view text);
bool IsRawNumber(const Json& v);
std::string RawNumberText(const Json& v);  // empty when v is not a raw number

// A number's value as a double, for doubles, integers and raw numbers.
// nullopt for a non-number, and for a raw number too large for a double.
std::optional<double> NumberValue(const Json& v);
bool IsNumber(const Json& v);  // any number, raw numbers included

}  // namespace core
