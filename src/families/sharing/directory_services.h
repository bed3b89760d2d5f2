// The directory-service status record that the whole family and the share
// tools read, the notices the share tools add to their warnings, and the
// read tools get_directory_service_status, query_directory_services and
// list_directory_certificates. Every status is read afresh; nothing is
// cached. Stateless; thread-safe. Replies are redacted by the server on
// their way out, which is what hides the secrets nested in a configuration.
#pragma once

#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/json.h"
#include "mcp/types.h"
#include "velmora/caller.h"

namespace tools {

class Registry;

// The configured directory service as the tools see it.
struct DirectoryServiceStatus {
  std::string type = "none";  // ACTIVEDIRECTORY, IPA, LDAP; "none" when nothing is configured
  bool enabled = false;
  bool healthy = false;
  core::Json configuration;  // never filled
  core::Json status;         // {status, status_msg}
};
// The record in field order, configuration left out when empty.
core::Json ToJson(const DirectoryServiceStatus& s);

// Throws "failed to query directory service status: %w" or "failed to parse
// status: %w".
DirectoryServiceStatus getDirectoryServiceStatus(const core::Context& ctx, velmora::Caller& client);
// The NOTICE lines for a share preview; empty when the status cannot be
// read. Never throws core::Error.
std::vector<std::string> checkDirectoryServiceForShareWarnings(const core::Context& ctx, velmora::Caller& client);

// The read tools; the configure, refresh and leave tools join later.
void registerDirectoryServiceTools(Registry& registry);

// Each throws its step's error with the message named in its definition.
std::string handleGetDirectoryServiceStatus(const core::Context& ctx, velmora::Caller& client, const core::Json& args);
std::string handleQueryDirectoryServices(const core::Context& ctx, velmora::Caller& client, const core::Json& args);
std::string handleListDirectoryCertificates(const core::Context& ctx, velmora::Caller& client, const core::Json& args);

// The configuration with its top-level bindpw, password and secret masked as
// "***MASKED***" (dropped when null or empty); nested members are untouched.
core::Json maskDirectoryConfig(const core::Json& config);

}  // namespace tools
