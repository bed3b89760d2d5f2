// The program's configuration: command-line flags (CLI11) with environment
// fallbacks, the boolean-switch rule, the debug switch, the tool safety
// policy, the program version and the texts start-up writes for TLS and login
// failures. Pure functions over their inputs (the environment is passed in);
// thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api_key.h"
#include "internal/core/errors.h"

namespace mcpserver {

struct flags {
  std::string velmoraURL;
  std::string apiUser;
  std::string apiKey;
  std::string apiKeyFile;
  bool insecure = false;
  std::string tlsCA;
  std::string proxy;
  bool version = false;
  bool debug = false;
  bool readOnly = false;
  bool requireHumanConfirm = false;
  std::string allowTools;
  std::string denyTools;
  // The flags that appear on the command line, by name without dashes,
  // with their values.
  std::map<std::string, std::string> given;
};

// The outcome of reading the command line: the flags, or the end of the
// process with an exit status and a text for standard error (the usage
// text after -h or --help with 0; an error and the usage text with 2).
struct parsedFlags {
  flags values;
  std::optional<int> exitStatus;
  std::string errorText;
};
parsedFlags parseFlags(int argc, const char* const* argv);

// False for "", "0", "no", "off" and "false" in any case, after trimming
// white space; true otherwise.
bool truthy(const std::string& text);

struct safetySettings {
  bool readOnly = false;
  std::vector<std::string> allow;  // empty: every tool
  std::vector<std::string> deny;
  bool requireHumanConfirm = false;
};
// The tool policy from the switches, the flags given and the environment.
// Throws core::Error when an allow list is given but names no tools.
safetySettings safetyPolicy(bool readOnlyFlag, bool requireHumanConfirmFlag,
                            const std::map<std::string, std::string>& given, const envLookup& env);

// The debug switch: the --debug flag, or VELMORA_MCP_DEBUG from env by the
// rule of velmora::debugFromEnv (lower-cased, not trimmed).
bool debugSwitch(bool debugFlag, const envLookup& env);

// The text logged for a failed start-up login.
std::string startupAuthError(const core::Error& err);
// The warning logged when TLS verification is off.
std::string insecureWarning(bool caFileGiven);

// The version reported: the build's version unless empty or "dev", else the
// module version without a leading "v" unless empty or "(devel)", else "dev".
std::string resolveVersion(const std::string& buildVersion, const std::string& moduleVersion);

}  // namespace mcpserver
