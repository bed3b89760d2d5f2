// Finding the API key at start-up: from --api-key or --api-key-file, else
// from VELMORA_API_KEY or VELMORA_API_KEY_FILE (never mixing the two
// levels), a key file being a regular file that only its owner may use; and
// the check that URL, key and user are all given. Pure apart from reading
// the key file; every failure is a core::Error whose text start-up logs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mcpserver {

// The environment: a variable's value, or nullopt when it is not set.
using envLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The key from the flags, else from the environment; empty (no error) when
// none is given, which checkRequired reports. Throws core::Error when both
// members of a level are given or the key file is refused.
std::string resolveAPIKey(const std::string& keyFlag, const std::string& keyFileFlag, const envLookup& env);

// A key file is refused above this size before it is read: a key is a
// line of well under a hundred bytes.
inline constexpr uint64_t kMaxAPIKeyFileBytes = 4096;

// The key in the file at path, without one trailing line end. Throws
// core::Error when the file cannot be opened, is not a regular file, lets
// group or others in, is larger than kMaxAPIKeyFileBytes, cannot be read,
// or holds an empty key.
std::string readAPIKeyFile(const std::string& path);

// Whether permission bits let group or others read, write or execute.
bool keyFileTooOpen(unsigned permissions);
// s without one trailing "\n" and a "\r" directly before it.
std::string trimOneTrailingNewline(std::string s);

// Throws "missing required configuration: ..." naming every missing item.
void checkRequired(const std::string& url, const std::string& key, const std::string& user);

}  // namespace mcpserver
