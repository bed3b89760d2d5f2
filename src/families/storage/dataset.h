// The create_dataset tool: the payload of pool.dataset.create built from the
// arguments and every argument combination known to be wrong refused before
// any middleware call; the preflight (pool exists, name free, missing
// ancestors); the dry run with passphrase and key masked; the creation with
// key-backup guidance and the middleware's error texts scrubbed of the
// passphrase and key. Stateless; thread-safe. The reply is redacted by the
// server on its way out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/errors.h"
#include "internal/core/json.h"
#include "mcp/types.h"
#include "tools/plan.h"
#include "tools/record.h"
#include "velmora/caller.h"

namespace tools {

// create_dataset, a plan-backed write tool.
ToolTable datasetTools();

// Throws the argument, preflight or ancestor-query error.
writePlan planCreateDataset(const Env& env, const core::Json& args);
// Throws "failed to create dataset: %s" (passphrase and key removed) or
// "failed to parse dataset response: %w".
mcp::Reply executeCreateDataset(const Env& env, const core::Json& args, const writePlan& plan);

// Throws the pool-list and dataset-check errors, "pool %q does not exist" or
// "dataset %q already exists".
void checkCreateDatasetPreflight(const Env& env, const std::string& name);
// Throws "failed to check dataset %s: %w" or "failed to parse dataset query
// for %s: %w".
bool datasetNameExists(const Env& env, const std::string& name);
// The datasets between the pool and the dataset: tank/a/b/c gives tank/a
// and tank/a/b.
std::vector<std::string> datasetAncestorNames(std::string_view name);
// The ancestors that do not exist, parent first; throws the first query
// error.
std::vector<std::string> missingAncestorDatasets(const Env& env, const std::string& name);

struct DatasetPayload {
  core::Json payload;  // the one parameter of pool.dataset.create
  core::Json encOpts;  // the encryption options sent; null when encryption is off
};
// Throws core::Error with the first refusal; no message ever holds the
// passphrase or key.
DatasetPayload buildCreateDatasetPayload(const core::Json& args);
void validateDatasetName(std::string_view name);
void validateVolblocksize(const core::Json& args, std::string_view type);
void validateUserProperties(const core::Json& args);
struct DatasetEncryption {
  bool on = false;
  core::Json options;  // null when off
};
DatasetEncryption parseDatasetEncryption(const core::Json& args);
// options may be null (absent).
void validateEncryptionOptions(const core::Json& options);

inline constexpr size_t kMaxDatasetNameBytes = 255;
const std::vector<std::string>& volblocksizeValues();

// A copy whose encryption_options passphrase and key read "[REDACTED]".
core::Json maskDatasetPayload(const core::Json& payload);
// "passphrase", "key", "generate_key" or "" for the options sent.
std::string encryptionMode(const core::Json& encOpts);
std::string keyBackupGuidance(std::string_view mode);
// The error's text with the passphrase and key removed (the middleware's
// message, details and trace for an API error).
std::string scrubDatasetCreateError(const core::Error& err, const core::Json& encOpts);
// text with every occurrence of the passphrase and key (also JSON-escaped),
// in any letter case, replaced by "[REDACTED]".
std::string redactLiteralSecrets(std::string_view text, const core::Json& encOpts);

}  // namespace tools
