// Redaction of structured data: a decoded JSON value, a JSON document given
// as bytes, or a tool's reply. The walk visits every value once, hides values
// under secret keys by the key rules, sends every other string through Text,
// and applies the command-line rules to lists of strings. It works on its own
// copy of the value, so the caller's value is never touched.
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "internal/core/text.h"
#include "redact/internal.h"

namespace redact {

namespace {

using core::Json;

// What the walk knows about the place of a value.
struct context {
  bool sensitive = false;        // under a key (or name field) that marks a secret
  metaKind kind = metaNone;      // what that key describes
  bool keepNumbers = false;      // numbers stay visible under this key
  bool kerberos = false;         // inside a keytab or Kerberos context
  bool inCredential = false;     // the key above is exactly "credential"
  bool inAttributeMaps = false;  // an object under "attribute_maps"
};

context kerberosOnly(bool kerberos) {
  context c;
  c.kerberos = kerberos;
  return c;
}

context secretContext(bool keepNumbers, bool kerberos) {
  context c;
  c.sensitive = true;
  c.keepNumbers = keepNumbers;
  c.kerberos = kerberos;
  return c;
}

// The type fields of a stored item's reference. They stay only while they
// hold an identifier: free text there could be anything.
const std::unordered_set<std::string_view>& referenceTypeFields() {
  static const std::unordered_set<std::string_view> s{
      "type", "providertype", "credentialtype", "credentialstype", "authtype", "authenticationtype"};
  return s;
}

// The fields that say whose credential it is, not what it is.
bool isTypedCredentialKept(std::string_view n) {
  return n == "credentialtype" || n == "username" || n == "principal" || n == "binddn";
}

// Jobs of these methods return dataset encryption keys as their result.
bool isExportKeyMethod(std::string_view m) {
  return m == "pool.dataset.export_key" || m == "pool.dataset.export_keys" ||
         m == "pool.dataset.export_keys_for_replication";
}

bool isIdentifier(std::string_view v) {
  if (v.empty() || v.size() > 64) return false;
  for (char c : v) {
    if (!(isLetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-')) return false;
  }
  return true;
}

bool isNumber(const Json& v) { return v.is_number() || core::IsRawNumber(v); }
bool isScalar(const Json& v) { return v.is_string() || v.is_boolean() || isNumber(v); }

const Json* member(const Json& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &*it;
}

void setRedacted(Json& v) { v = std::string(kRedacted); }

std::string_view baseName(std::string_view s) {
  size_t slash = s.rfind('/');
  return slash == std::string_view::npos ? s : s.substr(slash + 1);
}

// Members of every object in v, at any depth.
size_t countMembers(const Json& v) {
  size_t n = 0;
  if (v.is_object()) {
    n += v.size();
    for (const auto& e : v) n += countMembers(e);
  } else if (v.is_array()) {
    for (const auto& e : v) n += countMembers(e);
  }
  return n;
}

// Whether the document text held a repeated object key. The reader keeps
// only the last of them, so the text itself must not be handed back as
// "unchanged": an earlier duplicate may hold a secret that was never walked.
// In a valid document every member has exactly one colon outside strings.
bool lostDuplicates(std::string_view text, const Json& doc) {
  size_t colons = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      // An escape may hide a quote or a colon: the byte after it is skipped.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == ':') {
      ++colons;
    }
  }
  return colons != countMembers(doc);
}

// What the key rules say about one object key.
struct keyFacts {
  std::string n;  // normalized
  keyClass cls;
  bool keepNumbers = false;
};

// The facts of a key depend on the key alone, and replies of one kind repeat
// the same keys call after call, so each thread keeps the facts of the short
// keys it has met. The table only grows up to its bound, so a fact it hands out
// stays valid; keys past the bound are worked out once per walk instead.
constexpr size_t kSharedFactsKeyBytes = 64;
constexpr size_t kSharedFactsEntries = 1024;

keyFacts factsOf(const std::string& k) { return keyFacts{normalize(k), classifyKey(k), keepsNumbers(k)}; }

// One walk over one value. Documents repeat their keys many times, so the
// facts of each distinct key are worked out once per walk at most.
class walker {
 public:
  bool walk(Json& v, const context& c);
  bool walkMap(Json& m, const context& c);

 private:
  const keyFacts& facts(const std::string& k) {
    thread_local std::unordered_map<std::string, keyFacts> shared;
    if (auto it = shared.find(k); it != shared.end()) return it->second;
    if (k.size() <= kSharedFactsKeyBytes && shared.size() < kSharedFactsEntries) {
      return shared.emplace(k, factsOf(k)).first->second;
    }
    auto it = facts_.find(k);
    if (it != facts_.end()) return it->second;
    return facts_.emplace(k, factsOf(k)).first->second;
  }

  bool isReferenceField(const std::string& k, const Json& v) {
    if (!isScalar(v)) return false;
    const std::string& n = facts(k).n;
    if (n == "id" || n == "name") return true;
    if (referenceTypeFields().count(n)) return !v.is_string() || isIdentifier(v.get_ref<const std::string&>());
    return false;
  }

  bool hasReferenceField(const Json& m) {
    for (auto it = m.begin(); it != m.end(); ++it) {
      if (isReferenceField(it.key(), it.value())) return true;
    }
    return false;
  }

  void walkReference(Json& m, const context& c);
  bool walkCertificateReference(Json& m);
  bool walkTypedCredential(Json& m, bool kerberos);
  bool walkArray(Json& list, const context& c);
  bool redactString(Json& v);
  bool walkOther(Json& v, const context& c);

  std::unordered_map<std::string, keyFacts> facts_;
};

// A secret-keyed object that identifies a stored item: its id, name and type
// fields stay, everything else is hidden.
// That way the reply still says which item is meant. A nested object with
// reference fields of its own is read the same way.
void walker::walkReference(Json& m, const context& c) {
  for (auto it = m.begin(); it != m.end(); ++it) {
    Json& v = it.value();
    if (isReferenceField(it.key(), v)) {
      walk(v, kerberosOnly(c.kerberos));
    } else if (v.is_object() && hasReferenceField(v)) {
      walkReference(v, c);
    } else {
      walk(v, secretContext(facts(it.key()).keepNumbers, c.kerberos));
    }
  }
}

// A client certificate named inside a typed credential: only its id and
// name show; the certificate itself is secret.
bool walker::walkCertificateReference(Json& m) {
  bool changed = false;
  for (auto it = m.begin(); it != m.end(); ++it) {
    const std::string& n = facts(it.key()).n;
    if ((n == "id" || n == "name") && isScalar(it.value())) {
      changed |= walk(it.value(), context{});
    } else {
      changed |= walk(it.value(), secretContext(false, false));
    }
  }
  return changed;
}

// An object under the key "credential" that names its credential_type.
bool walker::walkTypedCredential(Json& m, bool kerberos) {
  bool changed = false;
  for (auto it = m.begin(); it != m.end(); ++it) {
    Json& v = it.value();
    const std::string& n = facts(it.key()).n;
    if (n == "clientcertificate" && v.is_object() && !v.empty()) {
      changed |= walkCertificateReference(v);
    } else if (n == "credentialtype" && isScalar(v) && !isReferenceField(it.key(), v)) {
      // A credential type that is not an identifier is free text: hidden.
      setRedacted(v);
      changed = true;
    } else if (isScalar(v) && (isTypedCredentialKept(n) || n == "clientcertificate" || n == "id" || n == "name")) {
      // Who and which stay; every other member is taken as secret.
      changed |= walk(v, kerberosOnly(kerberos));
    } else {
      changed |= walk(v, secretContext(false, kerberos));
    }
  }
  return changed;
}

bool walker::walkMap(Json& m, const context& c) {
  // One look at the members finds what the rules below ask about the object.
  bool hasValue = false, hasResult = false, isUserObject = false;
  const Json* nameFields[3] = {nullptr, nullptr, nullptr};  // name, key, variable
  std::string_view method;
  for (auto it = m.begin(); it != m.end(); ++it) {
    const std::string& k = it.key();
    if (k == "value") {
      hasValue = true;
    } else if (k == "result") {
      hasResult = true;
    } else if (k == "username" || k == "uid") {
      isUserObject = true;
    } else if (k == "method") {
      if (it->is_string()) method = it->get_ref<const std::string&>();
    } else if (k == "name") {
      nameFields[0] = &*it;
    } else if (k == "key") {
      nameFields[1] = &*it;
    } else if (k == "variable") {
      nameFields[2] = &*it;
    }
  }
  // In an object with a "value" member, the first of name, key and variable
  // holding a string names the value.
  std::string_view nameKey;
  keyClass nameClass;
  if (hasValue) {
    static constexpr std::string_view kNameKeys[3] = {"name", "key", "variable"};
    for (int i = 0; i < 3; ++i) {
      if (nameFields[i] && nameFields[i]->is_string()) {
        nameKey = kNameKeys[i];
        nameClass = classifyKey(nameFields[i]->get_ref<const std::string&>());
        break;
      }
    }
  }
  // The method says what the object is: an export-key job, whose result is
  // keys, or a keytab call, whose members are Kerberos context.
  const bool isSecretJob = hasResult && isExportKeyMethod(method);
  const bool keytabCall = method.starts_with("kerberos.keytab");

  bool changed = false;
  for (auto it = m.begin(); it != m.end(); ++it) {
    const std::string& k = it.key();
    Json& v = it.value();
    const keyFacts& f = facts(k);
    const std::string& n = f.n;
    context child;
    // Everything below a keytab or Kerberos key, or inside a keytab call, is
    // Kerberos context: a member named file there holds keytab data.
    child.kerberos =
        c.kerberos || keytabCall || n.find("keytab") != std::string::npos || n.find("kerberos") != std::string::npos;
    if (!nameKey.empty() && k == nameKey) {
      // the name field itself is never secret
    } else if (k == "value" && !nameKey.empty()) {
      child.sensitive = nameClass.sensitive;
      child.kind = nameClass.kind;
    } else {
      // The file rule reads this object's own flag (c.kerberos), not the one
      // just worked out for its members: a file member at the top level of a
      // keytab call object is not the keytab itself.
      child.sensitive = f.cls.sensitive || (isSecretJob && k == "result") || (c.kerberos && n == "file") ||
                        (isUserObject && n == "hash");
      child.kind = f.cls.kind;
      child.keepNumbers = f.keepNumbers;
      child.inCredential = n == "credential";
      if (v.is_object()) {
        child.inAttributeMaps = n == "attributemaps";
        // The passwd map of a directory's attribute maps is a schema section named
        // after the passwd database, not a password.
        if (c.inAttributeMaps && n == "passwd") {
          child.sensitive = false;
          child.kind = metaNone;
        }
      }
    }
    changed |= walk(v, child);
  }
  return changed;
}

// A JSON string that holds a JSON document is walked as JSON; any other
// string goes through Text.
bool walker::redactString(Json& v) {
  const std::string& s = v.get_ref<const std::string&>();
  std::string_view t = core::TrimSpace(s);
  if (t.size() >= 2 && (t[0] == '{' || t[0] == '[')) {
    if (auto doc = core::TryParse(t, core::ParseOptions{.keepNumberText = true})) {
      // Unchanged: the string stays byte for byte, with no Text pass, since the
      // walk has already sent every string inside it through Text.
      if (!walk(*doc, context{}) && !lostDuplicates(t, *doc)) return false;
      try {
        // Surrounding white space is not kept: the string becomes the compact document.
        v = core::Encode(*doc, core::EncodeOptions{.escapeHtml = false, .sortKeys = true});
        return true;
      } catch (const std::exception&) {
        // fall back to the free-text rules below
      }
    }
  }
  std::string r = s;
  if (!redactText(r)) return false;
  v = std::move(r);
  return true;
}

// A value of a kind that is not plain JSON: converted by the JSON writer and
// read back, or, when that is impossible, hidden under a secret key.
bool walker::walkOther(Json& v, const context& c) {
  std::string text;
  try {
    // Values built from JSON never get here; values built in code may, such as
    // binary data that is not a raw number, which the writer refuses.
    text = core::Encode(v);
  } catch (const std::exception&) {
    if (!c.sensitive) return false;
    setRedacted(v);
    return true;
  }
  auto doc = core::TryParse(text, core::ParseOptions{.keepNumberText = true});
  if (!doc) return false;
  walk(*doc, c);
  v = std::move(*doc);
  return true;
}

bool walker::walk(Json& v, const context& c) {
  switch (v.type()) {
    case Json::value_t::null:
    // A boolean shows even under a secret key: whether something is set is no secret.
    case Json::value_t::boolean:
      return false;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      break;
    case Json::value_t::string: {
      if (!c.sensitive) return redactString(v);
      const std::string& s = v.get_ref<const std::string&>();
      if (s.empty() || s == kRedacted || visible(c.kind, s)) return false;
      setRedacted(v);
      return true;
    }
    case Json::value_t::object:
      // An empty object or list under a secret key holds nothing and stays.
      if (c.sensitive && !v.empty()) {
        // A credential that names its type keeps the fields saying whose it is.
        if (c.inCredential && !isMeta(c.kind) && member(v, "credential_type")) {
          return walkTypedCredential(v, c.kerberos);
        }
        // Under a key describing a secret (its length, its algorithm) an object
        // is no reference and is hidden whole.
        const Json* id = member(v, "id");
        const Json* nm = member(v, "name");
        if (!isMeta(c.kind) && ((id && isScalar(*id)) || (nm && isScalar(*nm)))) {
          walkReference(v, c);
          return true;
        }
        setRedacted(v);
        return true;
      }
      return walkMap(v, c);
    case Json::value_t::array:
      if (c.sensitive && !v.empty()) {
        setRedacted(v);
        return true;
      }
      return walkArray(v, c);
    default:
      if (!core::IsRawNumber(v)) return walkOther(v, c);
      break;
  }
  // A number.
  // Numbers under a secret key are hidden, unless the key keeps them (ids) or
  // describes a property of the secret (a length, a lifetime).
  if (c.sensitive && !c.keepNumbers && !isMeta(c.kind)) {
    setRedacted(v);
    return true;
  }
  return false;
}

// Whether arg is the secret value of the long option in the element before it.
bool sensitiveOption(const std::optional<std::string>& previous, std::string_view arg) {
  // An element that looks like an option is the next option, not a value
  // (--password --verbose).
  if (!isRedactable(arg) || looksLikeFlag(arg) || !previous) return false;
  std::string_view p = *previous;
  // --name=value carried its own value: the element after it is not one.
  if (!p.starts_with("--") || p.find('=') != std::string_view::npos) return false;
  keyClass k = optionSecret(p.substr(2), false);
  return k.sensitive && !visible(k.kind, arg);
}

// A list, read as an argument list as well: the state follows the program
// named by an element and the options before each element.
bool walker::walkArray(Json& list, const context& c) {
  const cliProgram* program = nullptr;
  bool secretNext = false;
  bool skipNext = false;
  bool changed = false;
  std::optional<std::string> previous;  // the string element before, as received
  for (size_t i = 0; i < list.size(); ++i) {
    Json& e = list[i];
    if (!e.is_string()) {
      // A non-string element breaks an option from the element after it.
      previous.reset();
      changed |= walk(e, kerberosOnly(c.kerberos));
      continue;
    }
    std::string s = e.get_ref<const std::string&>();
    // The argument rules read the element as received, not as walked; a result
    // of theirs replaces the element's free-text redaction.
    std::string r = s;
    if (program && secretNext) {
      r = secretArg(s, program->sep, metaNone);
      secretNext = false;
    } else if (program && skipNext) {
      skipNext = false;
    } else if (program && program->cluster) {
      sshpassCode code = sshpassOption(s);
      if (code.code == 0) {
        program = nullptr;
      } else if (code.code == 2) {
        skipNext = true;
      } else if (code.code == 4) {
        secretNext = true;
      } else if (code.code == 5) {
        r = s.substr(0, code.offset) + secretArg(std::string_view(s).substr(code.offset), 0, metaNone);
      }
    } else {
      bool isNext = false;
      if (program) {
        for (std::string_view n : program->next) isNext |= (s == n);
      }
      if (isNext) {
        secretNext = true;
      } else if (std::string a = program ? attachedSecret(*program, s) : s; a != s) {
        r = std::move(a);
      } else if (i > 0 && sensitiveOption(previous, s)) {
        r = std::string(kRedacted);
      }
    }
    if (r != s) {
      e = std::move(r);
      changed = true;
    } else {
      changed |= walk(e, kerberosOnly(c.kerberos));
    }
    // The program word starts a fresh option list: sshpass -p x mysql -py hides
    // both secrets, each by its own program's rules.
    if (const cliProgram* row = findCliProgram(baseName(s))) {
      program = row;
      secretNext = false;
      skipNext = false;
    }
    previous = std::move(s);
  }
  return changed;
}

// Numbers are kept as their text, so a re-encoded document writes them as received.
std::optional<Json> decode(std::string_view b) { return core::TryParse(b, core::ParseOptions{.keepNumberText = true}); }

// Throws core::Error for a value the writer cannot represent.
std::string encode(const Json& v, bool indent) {
  return core::Encode(v, core::EncodeOptions{.escapeHtml = false, .sortKeys = true, .indent = indent});
}

std::optional<std::string> tryEncode(const Json& v, bool indent) {
  try {
    return encode(v, indent);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The redaction of doc, the decoded form of s.
std::string redactDecoded(std::string_view s, Json& doc, bool indent) {
  if (!walker().walk(doc, context{}) && !lostDuplicates(s, doc)) return std::string(s);
  std::optional<std::string> out = tryEncode(doc, indent);
  // A document that cannot be written back is still scrubbed as text.
  return out ? std::move(*out) : Text(s);
}

std::string redactDocument(std::string_view s, bool indent) {
  std::optional<Json> doc = decode(s);
  if (!doc) return Text(s);
  return redactDecoded(s, *doc, indent);
}

bool hasLineFeed(std::string_view s) { return s.find('\n') != std::string_view::npos; }

}  // namespace

std::string JSON(std::string_view b) { return redactDocument(b, false); }

std::string ToolOutput(std::string_view s) { return redactDocument(s, hasLineFeed(s)); }

std::string ToolOutputKeeping(std::string_view s, std::string_view key,
                              const std::function<bool(std::string_view)>& keep) {
  return ToolOutputKept(s, key, keep).text;
}

KeptOutput ToolOutputKept(std::string_view s, std::string_view key, const std::function<bool(std::string_view)>& keep) {
  if (!keep) return {ToolOutput(s), {}};
  // One decoding serves the look for the key and the redaction.
  std::optional<Json> doc = decode(s);
  if (!doc) return {Text(s), {}};
  const bool indent = hasLineFeed(s);
  auto it = doc->is_object() ? doc->find(key) : doc->end();
  if (!doc->is_object() || it == doc->end() || !it->is_string() || !keep(it->get_ref<const std::string&>())) {
    return {redactDecoded(s, *doc, indent), {}};
  }
  // The kept member is taken out before the walk, so the object's rules
  // (name/value pairs, secret jobs, user records) see the object without it;
  // it goes back unwalked. The result is always written anew.
  Json kept = std::move(*it);
  std::string keptText = kept.get<std::string>();
  doc->erase(it);
  walker().walkMap(*doc, context{});
  (*doc)[std::string(key)] = std::move(kept);
  std::optional<std::string> out = tryEncode(*doc, indent);
  // A failed encoding falls back to the ordinary redaction.
  return {out ? std::move(*out) : ToolOutput(s), std::move(keptText)};
}

core::Json Value(const core::Json& v) { return ValueWalked(v).value; }

Walked ValueWalked(const core::Json& v) {
  Walked w{v, false};
  w.changed = walker().walk(w.value, context{});
  return w;
}

WalkedKept ValueKept(core::Json v, std::string_view key, const std::function<bool(std::string_view)>& keep) {
  WalkedKept w;
  auto it = keep && v.is_object() ? v.find(key) : v.end();
  if (!keep || !v.is_object() || it == v.end() || !it->is_string() || !keep(it->get_ref<const std::string&>())) {
    w.changed = walker().walk(v, context{});
    w.value = std::move(v);
    return w;
  }
  // As in ToolOutputKept: the object's rules see it without the kept member.
  Json kept = std::move(*it);
  w.kept = kept.get<std::string>();
  v.erase(it);
  walker().walkMap(v, context{});
  v[std::string(key)] = std::move(kept);
  w.value = std::move(v);
  w.changed = true;
  return w;
}

}  // namespace redact
