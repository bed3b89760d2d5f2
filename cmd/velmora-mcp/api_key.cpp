#include "api_key.h"

#include <fmt/format.h>

#include <vector>

#include "internal/core/errors.h"
#include "platform.h"

namespace mcpserver {

std::string resolveAPIKey(const std::string& keyFlag, const std::string& keyFileFlag, const envLookup& env) {
  // Two sources would leave it unclear which key is in use; refuse rather than pick one.
  if (!keyFlag.empty() && !keyFileFlag.empty()) throw core::Error("provide only one of --api-key or --api-key-file");
  if (!keyFlag.empty()) return keyFlag;
  if (!keyFileFlag.empty()) return readAPIKeyFile(keyFileFlag);
  // Flags win over the environment; within each, the same one-source rule holds.
  std::string key = env("VELMORA_API_KEY").value_or("");
  std::string file = env("VELMORA_API_KEY_FILE").value_or("");
  if (!key.empty() && !file.empty()) throw core::Error("provide only one of VELMORA_API_KEY or VELMORA_API_KEY_FILE");
  if (!key.empty()) return key;
  if (!file.empty()) return readAPIKeyFile(file);
  return {};
}

std::string readAPIKeyFile(const std::string& path) {
  std::optional<platform::ReadOnlyFile> file;
  try {
    // The checks below run on the open file, so that the path cannot be swapped between them and the read.
    file.emplace(path);
  } catch (const core::Error& e) {
    throw core::Wrap(fmt::format("cannot read API key file {}", path), e);
  }
  platform::ReadOnlyFile::Status status;
  try {
    status = file->Stat();
  } catch (const core::Error& e) {
    throw core::Wrap(fmt::format("cannot stat API key file {}", path), e);
  }
  // A directory or a device is no key file, and reading a FIFO could block start-up.
  if (!status.regular) throw core::Error(fmt::format("API key file {} must be a regular file", path));
  // A key others can read is as good as leaked; refuse to use it until the mode is fixed.
  if (keyFileTooOpen(status.permissions)) {
    throw core::Error(
        fmt::format("API key file {} is readable by group or others (mode {:04o}); chmod 600 the file and retry", path,
                    status.permissions));
  }
  const auto tooLarge = [&path](const std::string& size) {
    return core::Error(fmt::format("API key file {} is too large ({} bytes; a key file holds at most {} bytes)", path,
                                   size, kMaxAPIKeyFileBytes));
  };
  // Refused by its size before any of it is read, so a wrong path to a large
  // file costs neither time nor memory.
  if (status.size > kMaxAPIKeyFileBytes) throw tooLarge(std::to_string(status.size));
  std::string content;
  try {
    content = file->ReadAll(kMaxAPIKeyFileBytes);
  } catch (const core::Error& e) {
    throw core::Wrap(fmt::format("cannot read API key file {}", path), e);
  }
  // The file grew after the size check; only its excess is known.
  if (content.size() > kMaxAPIKeyFileBytes) throw tooLarge(fmt::format("more than {}", kMaxAPIKeyFileBytes));
  std::string key = trimOneTrailingNewline(std::move(content));
  if (key.empty()) throw core::Error(fmt::format("API key file {} is empty", path));
  return key;
}

// Only the owner's bits may be set; the group and others get nothing.
bool keyFileTooOpen(unsigned permissions) { return (permissions & 077) != 0; }

std::string trimOneTrailingNewline(std::string s) {
  // Editors add one trailing newline (CRLF on some systems); any other whitespace may belong to the key.
  if (!s.empty() && s.back() == '\n') {
    s.pop_back();
    if (!s.empty() && s.back() == '\r') s.pop_back();
  }
  return s;
}

void checkRequired(const std::string& url, const std::string& key, const std::string& user) {
  std::vector<std::string> missing;
  if (url.empty()) missing.push_back("--velmora-url (VELMORA_URL)");
  if (key.empty()) missing.push_back("--api-key (VELMORA_API_KEY, or --api-key-file / VELMORA_API_KEY_FILE)");
  if (user.empty()) missing.push_back("--api-user (VELMORA_API_USER, the user that owns the API key)");
  if (!missing.empty()) {
    // Everything missing is named at once, so one fix suffices.
    throw core::Error(fmt::format("missing required configuration: {}", fmt::join(missing, ", ")));
  }
}

}  // namespace mcpserver
