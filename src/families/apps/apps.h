// The apps family: appTools and the two plain read tools,
// query_apps (installed applications with state and versions) and
// get_app_config (the stored configuration of one application), plus the
// look-ups and reply pieces the family's changing tools share. Stateless
// apart from the shared client and task manager; thread-safe. Replies are
// redacted by the server on their way out, which is what hides the secrets
// of a configuration.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/json.h"
#include "mcp/types.h"
#include "tasks/types.h"
#include "tools/record.h"

namespace tools {

// The application tools, in their registration order; the job-starting ones
// hand their jobs to the task manager and need one.
ToolTable appTools();

mcp::Reply handleQueryApps(const Env& env, const core::Json& args);
mcp::Reply handleGetAppConfig(const Env& env, const core::Json& args);

// The installed application of exactly that name. Throws "failed to query
// app: %w", "failed to parse app query result: %w" or "app not found: %s".
core::Json queryApp(const Env& env, const std::string& name);

// The stored configuration (app.config [name]). Throws "failed to get app
// config: %w", "failed to parse app config: %w", or "failed to parse app
// config: expected an object" for a null reply.
core::Json queryAppConfig(const Env& env, const std::string& name);

// The app_name argument; throws "app_name is required" when it is no
// non-empty text.
std::string requiredAppName(const core::Json& args);
// The record's state text; throws "failed to parse app state: expected a
// string" when it is no non-empty text.
std::string appState(const core::Json& record);
// [[["name", "=", name]]]: the parameters of a one-app query.
core::Json appNameFilter(const std::string& name);

// The job facts of an app job (method, task lifetime, "callError: cause"
// for a refused call): the reply names the task, so without a task manager
// nothing is started ("failed to create task: no task manager; nothing was
// started"); a reply without a job id is "failed to parse job ID: missing or
// invalid job id"; query_apps shows the state afterwards.
JobFacts appJobFacts(std::string method, tasks::Nanoseconds ttl, std::string callError);

// The parse options of a stored configuration: numbers kept as the text
// received (written back byte for byte), so no integer loses digits.
core::ParseOptions exactNumbers();

// A value as a %v verb prints it: a text unchanged, a number in its shortest
// form, null as <nil>, anything else as compact JSON.
std::string plainValue(const core::Json& value);

}  // namespace tools
