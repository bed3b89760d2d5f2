#include "families/storage/dataset.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "families/common/schedule.h"
#include "families/storage/storage_helpers.h"
#include "internal/core/text.h"
#include "redact/literals.h"
#include "redact/redact.h"
#include "velmora/client.h"
#include "velmora/errors.h"

namespace tools {
namespace {

// The lowest iteration count OpenZFS accepts, and the largest a 32-bit field
// holds.
constexpr int64_t kMinPbkdf2Iters = 100000;
constexpr int64_t kMaxPbkdf2Iters = 2147483647;
// The OpenZFS passphrase bounds: 8 characters at least, 512 bytes at most.
constexpr size_t kMinPassphraseChars = 8;
constexpr size_t kMaxPassphraseBytes = 512;

constexpr std::string_view kAncestorsNote =
    "Missing ancestors are created with no properties of their own; they inherit compression, ACL type and "
    "encryption from their parent and have no quota of their own. They do not receive this dataset's share_type, "
    "compression or encryption. Under an unencrypted parent, ancestors of an encrypted dataset are unencrypted.";

// Plain ASCII only: the name becomes a middleware argument and a mount path
// under /mnt, so nothing that could change either gets through.
bool isDatasetNameByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '_' ||
         c == '.' || c == '-';
}

// The same set without the slash, for deciding whether an unknown option name
// may be echoed.
bool isOptionNameByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

// A raw key is 32 bytes written as hex.
bool isHexKey(std::string_view key) {
  return key.size() == 64 && std::all_of(key.begin(), key.end(), [](unsigned char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Characters of UTF-8 text; a byte that does not begin a valid sequence
// counts as one.
// The passphrase minimum counts characters as the user typed them; the maximum
// counts bytes, the file system's own measure.
size_t utf8Chars(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Only a lead byte that can start a valid sequence (no overlong C0 or C1,
    // nothing beyond U+10FFFF) claims more than one byte.
    size_t len = 1;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    if (c >= 0xE0 && c <= 0xEF) len = 3;
    if (c >= 0xF0 && c <= 0xF4) len = 4;
    if (len > 1 && (i + len > s.size() || !core::ValidUtf8(s.substr(i, len)))) len = 1;
    i += len;
  }
  return n;
}

// A present, non-null member.
const core::Json* given(const core::Json& object, std::string_view key) {
  const core::Json* v = member(object, key);
  return v != nullptr && !v->is_null() ? v : nullptr;
}

std::string joinedVolblocksizes() {
  std::string out;
  for (const auto& v : volblocksizeValues()) out += (out.empty() ? "" : ", ") + v;
  return out;
}

// A size argument as whole bytes; the schema has refused fractions already.
int64_t byteCount(double v) { return truncatedInt(core::Json(v)).value_or(0); }

struct SecretText {
  std::string value;
  bool set = false;
};
// The member as a secret text: absent or null gives ("", false); a text
// gives it with whether it is non-empty; any other value is refused.
SecretText optionalSecretString(const core::Json& options, std::string_view name) {
  const core::Json* v = given(options, name);
  if (v == nullptr) return {};
  // The message names the field, never its value: this is a secret.
  if (!v->is_string()) throw core::Error(fmt::format("encryption_options.{} must be a string", name));
  std::string s = v->get<std::string>();
  const bool set = !s.empty();
  return {std::move(s), set};
}

core::Json buildEncryptionOptions(const core::Json& options) {
  // Only the members that say something: generate_key false and empty texts are
  // left out, so the middleware sees exactly the one key source chosen.
  core::Json out = core::Json::object();
  if (const core::Json* g = given(options, "generate_key"); g != nullptr && *g != false) out["generate_key"] = *g;
  for (const char* name : {"passphrase", "key"}) {
    if (const core::Json* v = given(options, name); v != nullptr && *v != "") out[name] = *v;
  }
  if (const core::Json* it = given(options, "pbkdf2iters"); it != nullptr) {
    // Validated before as whole and in range; this only fixes its JSON form.
    out["pbkdf2iters"] = truncatedInt(*it).value_or(0);
  }
  return out;
}

std::string quoteText(std::string_view s) { return core::Quote(s); }

const char* const kCreateDatasetDescription =
    "Create a ZFS dataset on Velmora: a FILESYSTEM for SMB shares, NFS exports and application storage, or a "
    "VOLUME (zvol) for iSCSI LUNs and VM disks. Supports native ZFS encryption (encryption=true with "
    "encryption_options), compression, quotas and advanced ZFS properties.\n\n"
    "WIZARD GUIDANCE FOR LLM: ask the user, in this order:\n"
    "1. Pool: which pool? Query the pools first (query_pools) and offer the existing ones.\n"
    "2. Dataset name: the full path including the pool; suggest pool/shares/<name> for shares or pool/apps/<name> "
    "for application storage.\n"
    "3. Type: FILESYSTEM (default) or VOLUME (needs volsize in bytes).\n"
    "4. Share type: SMB (Windows and Mac shares), NFS (Unix and Linux shares), MULTIPROTOCOL (both), APPS "
    "(application storage) or GENERIC (the default).\n"
    "5. Encryption, for sensitive data: the user must choose exactly one method, there is no default: "
    "generate_key=true, a passphrase of 8 to 512 bytes, or a key of exactly 64 hexadecimal characters. "
    "encryption_options without encryption=true is refused. A generated key is kept by Velmora and is not "
    "returned: the user must export it in the Velmora web UI and keep a copy elsewhere. A lost passphrase means "
    "lost data. A supplied key must be kept by the user. Under a passphrase-encrypted parent only a passphrase is "
    "possible. The algorithm is fixed at AES-256-GCM.\n"
    "6. Compression: LZ4 unless the user wants something else.\n"
    "7. Quota: optional, in bytes.\n"
    "8. ACL type: NFSV4 or POSIX.\n"
    "9. Advanced properties only when the user asks: deduplication (see the memory warning), checksum, snapdir, "
    "atime, readonly.\n\n"
    "IMPORTANT RECOMMENDATIONS:\n"
    "- SMB shares: share_type=SMB, acltype=NFSV4, compression=LZ4.\n"
    "- NFS exports: share_type=NFS, acltype=POSIX, compression=LZ4.\n"
    "- Multi-protocol shares: share_type=MULTIPROTOCOL, acltype=NFSV4.\n"
    "- Applications: share_type=APPS with compression LZ4 or ZSTD.\n"
    "- Use LZ4 compression by default.\n"
    "- Deduplication needs about 5 GB of RAM per TB of storage; leave it OFF unless the user insists.\n"
    "- Encryption cannot be removed from a dataset later.\n\n"
    "BEFORE EXECUTING:\n"
    "1. Preview with dry_run=true.\n"
    "2. Show the user a summary: name, type, optimization (share_type), compression, encryption, quota and "
    "mountpoint.\n"
    "3. Get explicit confirmation: \"Shall I proceed?\"\n"
    "4. Warn that this is a write operation that creates permanent storage.\n"
    "5. After the creation, repeat the key-backup note for the chosen encryption method.\n\n"
    "DRY RUN: the preview lists missing parent datasets in ancestors_to_create, from parent to child "
    "(create_ancestors defaults to true). Such ancestors are created without properties of their own: they inherit "
    "compression, ACL type and encryption from their parent, have no quota, and do not receive this dataset's "
    "share_type, compression or encryption; under an unencrypted parent the ancestors of an encrypted dataset are "
    "unencrypted. The preview fails when the pool does not exist, the dataset already exists or the name is "
    "invalid.";

core::Json stringProp(std::string description) { return {{"type", "string"}, {"description", std::move(description)}}; }

core::Json enumProp(std::vector<std::string> values, std::string description) {
  return {{"type", "string"}, {"enum", std::move(values)}, {"description", std::move(description)}};
}

core::Json createDatasetSchema() {
  core::Json props = core::Json::object();
  props["name"] = stringProp("Dataset path including pool (e.g., 'tank/shares/documents' or 'pool/apps/immich')");
  props["type"] = enumProp({"FILESYSTEM", "VOLUME"},
                           "FILESYSTEM (default, for files/directories) or VOLUME (for block storage/iSCSI/VMs)");
  props["type"]["default"] = "FILESYSTEM";
  props["volsize"] = {{"type", "integer"},
                      {"minimum", 1},
                      {"description", "Required for VOLUME type: size in bytes (e.g., 1099511627776 for 1TB)"}};
  props["share_type"] = enumProp({"GENERIC", "SMB", "NFS", "MULTIPROTOCOL", "APPS"},
                                 "Optimization hint: GENERIC (default), SMB, NFS, MULTIPROTOCOL, APPS");
  props["compression"] =
      enumProp({"LZ4", "ZSTD", "GZIP", "GZIP-1", "GZIP-9", "OFF", "INHERIT"},
               "LZ4 (recommended, balanced), ZSTD (modern), GZIP (higher compression), OFF, or INHERIT (default)");
  props["acltype"] =
      enumProp({"NFSV4", "POSIX", "INHERIT"}, "NFSV4 (recommended for SMB/Windows ACLs) or POSIX (Unix permissions)");
  props["encryption"] = {
      {"type", "boolean"},
      {"description",
       "Make the dataset a new ZFS encryption root (this cannot be removed later). Requires encryption_options. "
       "inherit_encryption is sent as false automatically; inherit_encryption=true together with encryption=true is "
       "refused."}};
  props["encryption_options"] = {
      {"type", "object"},
      {"description",
       "Key material of a new encrypted dataset; valid only with encryption=true. Give exactly one of "
       "generate_key=true, passphrase or key. passphrase and key are secrets and are masked in dry-run output."},
      {"properties",
       {{"generate_key",
         {{"type", "boolean"},
          {"description",
           "Velmora generates the key and keeps it in its key database. This tool does not return or export it: back "
           "it up in the Velmora web UI (Datasets > the dataset > Encryption > Export Key) and keep a copy elsewhere. "
           "Refused under a passphrase-encrypted parent."}}},
        {"passphrase",
         stringProp("Passphrase of 8 to 512 bytes. It is not stored by Velmora: if it is lost the data is lost")},
        {"key", stringProp("Raw key of exactly 64 hexadecimal characters. Keep a copy: it is never returned. Refused "
                           "under a passphrase-encrypted parent.")},
        {"pbkdf2iters",
         {{"type", "integer"},
          {"description",
           "Optional, only with a passphrase: PBKDF2 iterations, at least 100000 (Velmora 27.0 requires at least "
           "1300000). Omit it for the appliance's default."}}}}}};
  props["quota"] = {{"type", "integer"},
                    {"minimum", 0},
                    {"description", "Maximum space for dataset + children in bytes (e.g., 1099511627776 for 1TB)"}};
  props["refquota"] = {{"type", "integer"},
                       {"minimum", 0},
                       {"description", "Maximum space for dataset only (excluding children) in bytes"}};
  props["create_ancestors"] = {
      {"type", "boolean"},
      {"default", true},
      {"description",
       "Create missing parent datasets (default: true). A dry run lists them from parent to child in "
       "ancestors_to_create; they inherit compression, ACL type and encryption from their parent and have no quota "
       "of their own."}};
  props["readonly"] =
      enumProp({"ON", "OFF", "INHERIT"}, "Read-only: ON, OFF, or INHERIT from the parent (default when omitted)");
  props["deduplication"] = enumProp({"OFF", "ON", "VERIFY", "INHERIT"},
                                    "OFF (recommended), ON, or VERIFY. Warning: Uses ~5GB RAM per TB of storage");
  props["checksum"] = stringProp("Data integrity algorithm: SHA256 (default), BLAKE3, SHA512, etc.");
  props["snapdir"] = enumProp({"VISIBLE", "HIDDEN", "INHERIT"}, "Snapshot directory visibility: VISIBLE or HIDDEN");
  props["atime"] =
      enumProp({"ON", "OFF", "INHERIT"}, "File access time tracking: ON or OFF (OFF improves performance)");
  props["volblocksize"] =
      enumProp(volblocksizeValues(),
               "VOLUME type only (rejected for FILESYSTEM): volume block size. Defaults to 16K, or 128K on a dRAID "
               "pool");
  props["inherit_encryption"] = {
      {"type", "boolean"},
      {"description",
       "Whether the dataset inherits the parent's encryption (Velmora's default is true). false asks for an "
       "unencrypted dataset, which Velmora refuses under an encrypted parent. For a new encrypted dataset use "
       "encryption=true with encryption_options instead (false is then sent automatically); true together with "
       "encryption=true is refused."}};
  props["user_properties"] = {
      {"type", "array"},
      {"description",
       "ZFS user properties: each a key in namespace:property form containing a colon (such as org:note) and a text "
       "value. Use only lower-case letters, digits and the characters colon, dot, underscore and dash in names "
       "(newer Velmora releases refuse others) and do not repeat a name. Do not set properties that Velmora manages "
       "itself (org.kavrel:description, org.kavrel:quota_warning, org.kavrel:quota_critical, "
       "org.kavrel:refquota_warning, org.kavrel:refquota_critical, org.velmora:managedby); use the dedicated fields "
       "instead."},
      {"items",
       {{"type", "object"},
        {"properties",
         {{"key", stringProp("User property name in namespace:property form; must contain a colon, e.g. 'org:note'")},
          {"value", stringProp("User property value")}}},
        {"required", {"key", "value"}}}}};
  return sortedKeys({{"type", "object"}, {"properties", std::move(props)}, {"required", {"name"}}});
}

}  // namespace

const std::vector<std::string>& volblocksizeValues() {
  static const std::vector<std::string> values = {"512", "512B", "1K", "2K", "4K", "8K", "16K", "32K", "64K", "128K"};
  return values;
}

void validateDatasetName(std::string_view name) {
  if (name.empty()) throw core::Error("dataset name cannot be empty");
  // The pool is the first component; a bare pool name is no dataset to create.
  if (name.find('/') == std::string_view::npos) {
    throw core::Error("dataset name must include pool name (e.g., 'pool/dataset')");
  }
  // The ZFS bound on a full dataset name.
  if (name.size() > kMaxDatasetNameBytes) {
    throw core::Error(fmt::format("dataset name is too long (maximum {} characters)", kMaxDatasetNameBytes));
  }
  if (!std::all_of(name.begin(), name.end(), [](char c) { return isDatasetNameByte(static_cast<unsigned char>(c)); })) {
    throw core::Error("dataset name contains invalid characters (only alphanumeric, /, _, ., - allowed)");
  }
  // Leading and trailing slashes would give an empty component.
  if (name.front() == '/' || name.back() == '/') throw core::Error("dataset name cannot start or end with /");
  if (name.find("//") != std::string_view::npos) throw core::Error("dataset name cannot contain consecutive slashes");
  size_t start = 0;
  // <= so the last component is checked too. "." and ".." would move the mount
  // path /mnt/<name> to another directory.
  while (start <= name.size()) {
    const size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    if (part == "." || part == "..") throw core::Error("dataset name cannot contain '.' or '..' path components");
    start = end + 1;
  }
}

void validateVolblocksize(const core::Json& args, std::string_view type) {
  const core::Json* v = member(args, "volblocksize");
  if (v == nullptr) return;
  // Only a volume has a block size.
  if (type != "VOLUME") throw core::Error(fmt::format("volblocksize applies only to VOLUME datasets, not {}", type));
  if (!v->is_string()) throw core::Error("volblocksize must be a string, one of " + joinedVolblocksizes());
  const auto& values = volblocksizeValues();
  if (std::find(values.begin(), values.end(), v->get<std::string>()) == values.end()) {
    throw core::Error("volblocksize must be one of " + joinedVolblocksizes());
  }
}

void validateUserProperties(const core::Json& args) {
  const core::Json* props = member(args, "user_properties");
  if (props == nullptr) return;
  if (!props->is_array()) throw core::Error("user_properties must be an array of {key, value} objects");
  for (size_t i = 0; i < props->size(); ++i) {
    const core::Json& p = (*props)[i];
    if (!p.is_object()) {
      throw core::Error(fmt::format("user_properties[{}] must be an object with string fields key and value", i));
    }
    const std::optional<std::string> key = textField(p, "key");
    // The colon is what makes a ZFS user property; without it the name would be a
    // native property.
    if (!key || key->find(':') == std::string::npos) {
      throw core::Error(fmt::format(
          "user_properties[{}].key must be a string in namespace:property form (it must contain a colon), e.g. "
          "org:note",
          i));
    }
    if (!textField(p, "value")) throw core::Error(fmt::format("user_properties[{}].value must be a string", i));
    // Exactly key and value, so nothing unchecked rides along to the middleware.
    if (p.size() != 2) {
      throw core::Error(fmt::format("user_properties[{}] must contain only the fields key and value", i));
    }
  }
}

void validateEncryptionOptions(const core::Json& options) {
  if (options.is_object()) {
    std::vector<std::string> names;
    for (const auto& [k, v] : options.items()) names.push_back(k);
    // Sorted, so which unknown field is reported does not depend on argument order.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      if (n == "generate_key" || n == "passphrase" || n == "key" || n == "pbkdf2iters") continue;
      // The algorithm is fixed; say so rather than call it unknown.
      if (n == "algorithm") {
        throw core::Error(
            "encryption_options.algorithm is not configurable through this tool; new encrypted datasets use "
            "AES-256-GCM");
      }
      // An unknown name is echoed only when it is plain text; others are described,
      // not shown.
      if (!n.empty() &&
          std::all_of(n.begin(), n.end(), [](char c) { return isOptionNameByte(static_cast<unsigned char>(c)); })) {
        throw core::Error(fmt::format(
            "unknown encryption_options field {} (allowed: generate_key, passphrase, key, pbkdf2iters)", quoteText(n)));
      }
      throw core::Error(
          "unknown encryption_options field with invalid characters (allowed: generate_key, passphrase, key, "
          "pbkdf2iters)");
    }
  }
  // Exactly one key source: with none the dataset could not be unlocked, with
  // several the middleware would have to pick one.
  int methods = 0;
  if (const core::Json* g = given(options, "generate_key")) {
    if (!g->is_boolean()) throw core::Error("encryption_options.generate_key must be a boolean");
    if (g->get<bool>()) ++methods;
  }
  const SecretText passphrase = optionalSecretString(options, "passphrase");
  const SecretText key = optionalSecretString(options, "key");
  methods += (passphrase.set ? 1 : 0) + (key.set ? 1 : 0);
  if (methods == 0)
    throw core::Error("encryption_options requires exactly one of generate_key=true, passphrase or key");
  if (methods > 1) {
    throw core::Error("encryption_options accepts only one of generate_key=true, passphrase or key, not several");
  }
  if (passphrase.set) {
    // Bounds are checked here, before the secret reaches the middleware.
    if (utf8Chars(passphrase.value) < kMinPassphraseChars)
      throw core::Error("passphrase must be at least 8 characters");
    if (passphrase.value.size() > kMaxPassphraseBytes) {
      throw core::Error(fmt::format("passphrase must be at most {} bytes (OpenZFS limit)", kMaxPassphraseBytes));
    }
  }
  if (key.set && !isHexKey(key.value)) throw core::Error("key must be exactly 64 hexadecimal characters");
  if (const core::Json* iters = given(options, "pbkdf2iters")) {
    // Iterations turn a passphrase into a key; with a raw or generated key they
    // mean nothing.
    if (!passphrase.set) throw core::Error("pbkdf2iters applies only to passphrase encryption");
    const std::optional<double> v = core::NumberValue(*iters);
    // Whole and within bounds. Velmora 27.0 asks for more, and reports that itself.
    if (!v || *v != std::trunc(*v) || *v < static_cast<double>(kMinPbkdf2Iters) ||
        *v > static_cast<double>(kMaxPbkdf2Iters)) {
      throw core::Error(fmt::format(
          "pbkdf2iters must be an integer of at least {} (Velmora 27.0 requires at least 1300000)", kMinPbkdf2Iters));
    }
  }
}

DatasetEncryption parseDatasetEncryption(const core::Json& args) {
  const core::Json* enc = member(args, "encryption");
  if (enc != nullptr && !enc->is_boolean()) throw core::Error("encryption must be a boolean");
  const core::Json* options = member(args, "encryption_options");
  if (options != nullptr && !options->is_object()) throw core::Error("encryption_options must be an object");
  if (enc != nullptr && enc->get<bool>()) {
    // A new encryption root cannot also inherit its parent's encryption.
    if (isTrue(args, "inherit_encryption")) {
      throw core::Error("inherit_encryption must be false (or omitted) when encryption is true");
    }
    // Absent options are checked as null, which gives the "requires exactly one"
    // refusal.
    const core::Json none;
    validateEncryptionOptions(options != nullptr ? *options : none);
    return {true, buildEncryptionOptions(options != nullptr ? *options : none)};
  }
  // Options without encryption=true would be ignored, leaving an unencrypted
  // dataset that the user believes encrypted.
  if (options != nullptr && !options->empty()) {
    throw core::Error(
        "encryption_options requires encryption=true; without it Velmora ignores the options and creates an "
        "unencrypted dataset");
  }
  return {};
}

DatasetPayload buildCreateDatasetPayload(const core::Json& args) {
  const std::string name = textOrEmpty(args, "name");
  if (name.empty()) throw core::Error("name is required");
  std::string type = textOrEmpty(args, "type");
  if (type.empty()) type = "FILESYSTEM";
  // Checked before anything else uses the name: it goes into queries and a
  // mount path.
  validateDatasetName(name);
  if (type != "FILESYSTEM" && type != "VOLUME") {
    throw core::Error(fmt::format("type must be FILESYSTEM or VOLUME, got: {}", type));
  }
  validateVolblocksize(args, type);
  validateUserProperties(args);

  core::Json payload = {{"name", name}, {"type", type}};
  if (type == "VOLUME") {
    const std::optional<double> volsize = floatField(args, "volsize");
    // !(> 0) also catches NaN.
    if (!volsize || !(*volsize > 0)) throw core::Error("volsize (in bytes) is required for VOLUME type");
    payload["volsize"] = byteCount(*volsize);
    if (const auto block = textField(args, "volblocksize")) payload["volblocksize"] = *block;
  }
  const auto copyText = [&](const char* key) {
    if (const std::string v = textOrEmpty(args, key); !v.empty()) payload[key] = v;
  };
  for (const char* key : {"share_type", "compression", "acltype"}) copyText(key);
  for (const char* key : {"quota", "refquota"}) {
    // A quota of 0 means none and is left out rather than sent.
    if (const std::optional<double> v = floatField(args, key); v && *v > 0) payload[key] = byteCount(*v);
  }
  const core::Json* ancestors = member(args, "create_ancestors");
  // create_ancestors defaults to true, as the schema says.
  payload["create_ancestors"] = ancestors != nullptr && ancestors->is_boolean() ? ancestors->get<bool>() : true;
  for (const char* key : {"readonly", "deduplication", "checksum", "snapdir", "atime"}) copyText(key);

  DatasetEncryption enc = parseDatasetEncryption(args);
  if (enc.on) {
    payload["encryption"] = true;
    payload["encryption_options"] = enc.options;
    // Sent explicitly: the middleware would otherwise inherit, and a new
    // encryption root must not.
    payload["inherit_encryption"] = false;
  } else if (const core::Json* inherit = member(args, "inherit_encryption");
             inherit != nullptr && inherit->is_boolean()) {
    payload["inherit_encryption"] = *inherit;
  }
  if (const core::Json* props = member(args, "user_properties");
      props != nullptr && props->is_array() && !props->empty()) {
    payload["user_properties"] = *props;
  }
  // Sorted keys: the payload is shown in the dry run, whose text must not depend
  // on argument order.
  return {sortedKeys(payload), enc.on ? sortedKeys(enc.options) : core::Json(nullptr)};
}

core::Json maskDatasetPayload(const core::Json& payload) {
  core::Json out = payload;
  if (out.is_object() && out.contains("encryption_options") && out["encryption_options"].is_object()) {
    core::Json& opts = out["encryption_options"];
    // Masked by key whatever the text, so the dry run shows the shape of the
    // options and never a secret.
    for (const char* key : {"passphrase", "key"}) {
      if (opts.contains(key)) opts[key] = std::string(redact::kRedacted);
    }
  }
  return out;
}

std::string encryptionMode(const core::Json& encOpts) {
  // After validation at most one source is present; it decides the backup note.
  for (const char* mode : {"passphrase", "key", "generate_key"}) {
    if (given(encOpts, mode) != nullptr) return mode;
  }
  return "";
}

std::string keyBackupGuidance(std::string_view mode) {
  if (mode == "key") {
    return "IMPORTANT: You supplied this dataset's key and must keep a copy of it. This tool does not return or "
           "recover keys.";
  }
  if (mode == "passphrase") {
    return "IMPORTANT: Velmora does not store the passphrase and it cannot be recovered. If it is lost, the data on "
           "this dataset is lost.";
  }
  if (mode == "generate_key") {
    return "IMPORTANT: Velmora generated this dataset's key and stored it in its key database; it is not returned "
           "by this tool. This tool cannot export it. Back it up by exporting the dataset key in the Velmora web UI "
           "(Datasets > select the dataset > Encryption > Export Key), and keep the copy somewhere other than this "
           "system, because the key is lost if the system or its configuration database is lost.";
  }
  return "IMPORTANT: This dataset is encrypted. Make sure its key or passphrase is backed up somewhere other than "
         "this system.";
}

std::string redactLiteralSecrets(std::string_view text, const core::Json& encOpts) {
  // The middleware may quote the arguments back in an error, secrets included,
  // raw or inside the JSON of the request, escaped in any way JSON allows.
  std::vector<std::string> secrets;
  for (const char* key : {"passphrase", "key"}) {
    if (std::optional<std::string> secret = textField(encOpts, key)) secrets.push_back(std::move(*secret));
  }
  return redact::Literals(secrets).Remove(text);
}

std::string scrubDatasetCreateError(const core::Error& err, const core::Json& encOpts) {
  // An API error keeps its typed record; only its middleware texts are rewritten.
  if (const auto* api = core::As<velmora::APICallError>(err)) {
    return api->MapServerText([&encOpts](const std::string& s) { return redactLiteralSecrets(s, encOpts); }).message();
  }
  return redactLiteralSecrets(err.message(), encOpts);
}

bool datasetNameExists(const Env& env, const std::string& name) {
  // An exact match on the name, fetching the name alone: existence is all that
  // is asked.
  const core::Json params =
      core::Json::array({core::Json::array({core::Json::array({"name", "=", name})}), datasetExistenceQueryOptions()});
  std::string raw;
  try {
    raw = env.caller.Call(env.ctx, "pool.dataset.query", params);
  } catch (const core::Error& e) {
    throw core::Wrap(fmt::format("failed to check dataset {}", name), e);
  }
  core::Json v;
  try {
    v = core::Parse(raw);
  } catch (const core::Error& e) {
    throw core::Wrap(fmt::format("failed to parse dataset query for {}", name), e);
  }
  if (!v.is_array() && !v.is_null()) {
    throw core::Error(fmt::format("failed to parse dataset query for {}: reply is not a list", name));
  }
  // null is an empty reply: no such dataset.
  return v.is_array() && !v.empty();
}

void checkCreateDatasetPreflight(const Env& env, const std::string& name) {
  // The pool is the first component of the name.
  const std::string pool = name.substr(0, name.find('/'));
  // The pool is checked first, so a misspelt pool is reported as such and not
  // as a missing parent.
  const std::set<std::string> pools = listPoolNames(env.ctx, env.caller);
  if (pools.count(pool) == 0) throw core::Error(fmt::format("pool {} does not exist", quoteText(pool)));
  if (datasetNameExists(env, name)) throw core::Error(fmt::format("dataset {} already exists", quoteText(name)));
}

std::vector<std::string> datasetAncestorNames(std::string_view name) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t slash = name.find('/', start);
    parts.push_back(name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::vector<std::string> out;
  // pool/child has nothing in between: the pool's existence is the preflight's.
  if (parts.size() < 3) return out;
  std::string prefix(parts[0]);
  // Every prefix between the pool and the dataset itself, parent first.
  for (size_t i = 1; i + 1 < parts.size(); ++i) {
    prefix += "/";
    prefix += parts[i];
    out.push_back(prefix);
  }
  return out;
}

std::vector<std::string> missingAncestorDatasets(const Env& env, const std::string& name) {
  std::vector<std::string> missing;
  // Parent first, the order in which they will be created.
  for (const auto& ancestor : datasetAncestorNames(name)) {
    if (!datasetNameExists(env, ancestor)) missing.push_back(ancestor);
  }
  return missing;
}

writePlan planCreateDataset(const Env& env, const core::Json& args) {
  DatasetPayload built = buildCreateDatasetPayload(args);
  const std::string name = built.payload["name"].get<std::string>();
  // The preflight runs in the plan, so a dry run fails the same way the
  // creation would, before anything exists.
  checkCreateDatasetPreflight(env, name);
  std::vector<std::string> ancestors;
  // Only when the middleware will create them; otherwise a missing parent is
  // for the middleware to refuse.
  if (built.payload["create_ancestors"] == true) ancestors = missingAncestorDatasets(env, name);

  // An estimate: a dataset mounts under /mnt by its full name unless told
  // otherwise.
  const std::string path = "/mnt/" + name;
  // The current state shows the masked payload.
  core::Json state = {
      {"payload", maskDatasetPayload(built.payload)}, {"ancestors_to_create", ancestors}, {"estimated_path", path}};
  if (!ancestors.empty()) state["ancestors_note"] = kAncestorsNote;

  writePlan plan;
  plan.tool = "create_dataset";
  plan.method = "pool.dataset.create";
  plan.callParams = {built.payload};
  plan.paramNames = {"data"};
  plan.targetName = name;
  plan.currentState = sortedKeys(state);
  PlannedAction action;
  action.step = 1;
  action.description = fmt::format("Create dataset {}", name);
  action.operation = "create";
  action.target = "pool.dataset.create";
  // The real payload: the dry-run reply redacts action details itself
  // (passphrase and key are secret keys to the redaction).
  action.details =
      sortedKeys({{"payload", built.payload}, {"ancestors_to_create", ancestors}, {"estimated_path", path}});
  plan.actions = std::vector<PlannedAction>{std::move(action)};
  // The secrets reach the execute step only through the plan, so it can scrub
  // them from an error text; the plan is never shown whole.
  plan.result = {{"enc_opts", built.encOpts}, {"name", name}};
  return plan;
}

mcp::Reply executeCreateDataset(const Env& env, const core::Json&, const writePlan& plan) {
  // No options: nothing to scrub.
  const core::Json encOpts =
      plan.result.is_object() && plan.result.contains("enc_opts") ? plan.result["enc_opts"] : core::Json(nullptr);
  std::string raw;
  try {
    raw = callPlan(env.ctx, env.caller, plan);
  } catch (const core::Error& e) {
    // Not wrapped: the cause's own text would still carry the secret just
    // scrubbed.
    throw core::Error("failed to create dataset: " + scrubDatasetCreateError(e, encOpts));
  }
  core::Json created;
  try {
    created = decodeObject(raw);
  } catch (const core::Error& e) {
    throw core::Wrap("failed to parse dataset response", e);
  }
  // Only these fields of the created record are shown; it is not passed through.
  const auto copied = [&created](const char* key) {
    const core::Json* v = member(created, key);
    return v != nullptr ? *v : core::Json(nullptr);
  };
  core::Json reply = {{"success", true},
                      {"dataset_id", copied("id")},
                      {"name", copied("name")},
                      {"type", copied("type")},
                      {"pool", copied("pool")}};
  if (const auto mp = textField(created, "mountpoint")) reply["mountpoint"] = *mp;
  if (const core::Json* enc = member(created, "encrypted"); enc != nullptr && enc->is_boolean()) {
    reply["encrypted"] = *enc;
  }
  if (isTrue(created, "key_loaded")) reply["key_loaded"] = true;
  // The note follows the method given; a dataset that came out encrypted anyway
  // (under an encrypted parent) gets the general one.
  if (const std::string mode = encryptionMode(encOpts); !mode.empty()) {
    reply["encryption_warning"] = keyBackupGuidance(mode);
  } else if (isTrue(created, "encrypted")) {
    reply["encryption_warning"] = keyBackupGuidance("");
  }
  return mcp::Reply::Sorted(std::move(reply));
}

ToolTable datasetTools() {
  return {{.name = "create_dataset",
           .safety = kWrite,
           .description = kCreateDatasetDescription,
           .schema = createDatasetSchema(),
           .dryRun = "Preview what will be created without executing (default: false)",
           .plan = planCreateDataset,
           .execute = executeCreateDataset}};
}

}  // namespace tools
