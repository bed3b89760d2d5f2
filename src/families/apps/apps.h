// The apps family: registerAppTools and the two plain read tools,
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

#include "internal/core/context.h"
#include "internal/core/json.h"
#include "tools/jobs.h"
#include "tools/plan.h"
#include "velmora/caller.h"

namespace tools {

class Registry;

// The application tools, in their registration order; the job-starting ones
// hand their jobs to the registry's task manager.
void registerAppTools(Registry& registry);

std::string handleQueryApps(const core::Context& ctx, velmora::Caller& client, const core::Json& args);
std::string handleGetAppConfig(const core::Context& ctx, velmora::Caller& client, const core::Json& args);

// The installed application of exactly that name. Throws "failed to query
// app: %w", "failed to parse app query result: %w" or "app not found: %s".
core::Json queryApp(const core::Context& ctx, velmora::Caller& client, const std::string& name);

// The stored configuration (app.config [name]). Throws "failed to get app
// config: %w", "failed to parse app config: %w", or "failed to parse app
// config: expected an object" for a null reply.
core::Json queryAppConfig(const core::Context& ctx, velmora::Caller& client, const std::string& name);

// The app_name argument; throws "app_name is required" when it is no
// non-empty text.
std::string requiredAppName(const core::Json& args);
// The record's state text; throws "failed to parse app state: expected a
// string" when it is no non-empty text.
std::string appState(const core::Json& record);
// [[["name", "=", name]]]: the parameters of a one-app query.
core::Json appNameFilter(const std::string& name);

// Starts the plan's job and its task through startJob (tool, ttl, "callError:
// cause" for a refused call, options after the expected job method), with
// the job-id error "failed to parse job ID: %w". Throws "failed to create
// task: no task manager; nothing was started" without a manager, before any
// call.
StartedJob startAppJob(const core::Context& ctx, velmora::Caller& client, tasks::Manager* manager,
                       const core::Json& args, const writePlan& plan, std::string tool, tasks::Nanoseconds ttl,
                       std::string callError, std::vector<tasks::TaskOption> options = {});

// The parse options of a stored configuration: numbers kept as the text
// received (written back byte for byte), so no integer loses digits.
core::ParseOptions exactNumbers();

// A value as a %v verb prints it: a text unchanged, a number in its shortest
// form, null as <nil>, anything else as compact JSON.
std::string plainValue(const core::Json& value);

}  // namespace tools
