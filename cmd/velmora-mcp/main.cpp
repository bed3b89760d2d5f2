// velmora-mcp: wires the configuration, the middleware client, the task
// manager, the tool registry and the stdio MCP session together. Every
// start-up failure is one log line and exit status 1; the process leaves
// through platform::Exit, without destructors, because tool threads may
// still be running when standard input ends.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "api_key.h"
#include "config.h"
#include "families/register.h"
#include "internal/core/log.h"
#include "mcp/session.h"
#include "platform.h"
#include "tasks/manager.h"
#include "velmora/client.h"

// The build names both: the version given at configure time (usually none)
// and the project version, which a plain build reports.
#ifndef VELMORA_VERSION
#define VELMORA_VERSION "dev"
#endif
#ifndef VELMORA_MODULE_VERSION
#define VELMORA_MODULE_VERSION "(devel)"
#endif

namespace {

using namespace mcpserver;

[[noreturn]] void fail(const std::string& line) {
  core::Log(line);
  platform::Exit(1);
}

std::string envOr(const std::string& flag, const char* name) {
  return flag.empty() ? platform::LookupEnv(name).value_or("") : flag;
}

// Test-only: a shorter tool-call time-out for the black-box tests, in
// milliseconds. Not a setting for users.
mcp::SessionLimits limitsFromTestEnvironment() {
  mcp::SessionLimits limits;
  if (std::optional<std::string> ms = platform::LookupEnv("VELMORA_MCP_TEST_CALL_TIMEOUT_MS")) {
    long v = std::strtol(ms->c_str(), nullptr, 10);
    if (v > 0) limits.callTimeout = std::chrono::milliseconds(v);
  }
  return limits;
}

// The start-up line of read-only mode, naming the tools it keeps for dry runs.
std::string readOnlyLine(const std::vector<std::string>& dryRunOnly) {
  std::string line = "Read-only mode: tools that change the system are disabled";
  if (dryRunOnly.empty()) return line;
  std::string names;
  for (const std::string& name : dryRunOnly) names += (names.empty() ? "" : ", ") + name;
  return line + " (" + names + (dryRunOnly.size() == 1 ? " is" : " are") + " available for dry runs only)";
}

}  // namespace

int main(int argc, char** argv) {
  // A client that closes its end mid-reply must end the write with an error, not the process with a signal.
  platform::IgnoreSigpipe();
  platform::ReturnLargeBuffers();
  // The helpers read the environment through this lookup, which tests replace.
  const envLookup env = platform::LookupEnv;
  const std::string version = resolveVersion(VELMORA_VERSION, VELMORA_MODULE_VERSION);

  parsedFlags parsed = parseFlags(argc, argv);
  // Help and flag errors go to stderr: stdout belongs to the protocol, even before it starts.
  if (parsed.exitStatus) {
    std::fputs(parsed.errorText.c_str(), stderr);
    platform::Exit(*parsed.exitStatus);
  }
  flags& f = parsed.values;
  if (f.version) {
    std::printf("velmora-mcp version %s\n", version.c_str());
    platform::Exit(0);
  }

  const std::string url = envOr(f.velmoraURL, "VELMORA_URL");
  const std::string user = envOr(f.apiUser, "VELMORA_API_USER");
  std::string key;
  try {
    // The key is read first, so a missing one is reported before anything connects.
    key = resolveAPIKey(f.apiKey, f.apiKeyFile, env);
    checkRequired(url, key, user);
  } catch (const core::Error& e) {
    fail(e.message());
  }

  const bool debug = debugSwitch(f.debug, env);
  // Set before the client exists, so that its first connection is logged too.
  velmora::Client::SetDebugLogging(debug);

  const std::string tlsCA = envOr(f.tlsCA, "VELMORA_TLS_CA");
  const bool insecure = f.insecure || truthy(env("VELMORA_INSECURE").value_or(""));
  velmora::TLSConfig tls;
  try {
    tls = velmora::NewTLSConfig(insecure, tlsCA);
  } catch (const core::Error& e) {
    fail("Failed to configure TLS: " + e.message());
  }
  // Logged on every start, so that a forgotten --insecure does not go unnoticed.
  if (insecure) core::Log(insecureWarning(!tlsCA.empty()));

  std::unique_ptr<velmora::Client> client;
  try {
    client = velmora::Client::NewClientWithOptions(url, key, tls, user, f.proxy);
  } catch (const core::Error& e) {
    fail("Failed to create Velmora client: " + e.message());
  }
  try {
    // A malformed URL or proxy is reported as such, before any connection attempt hides it behind a network error.
    client->ValidateEndpoint();
  } catch (const core::Error& e) {
    fail(e.message() + " (check --velmora-url / VELMORA_URL)");
  }
  try {
    client->ValidateProxy();
  } catch (const core::Error& e) {
    fail("Invalid proxy configuration: " + e.message());
  }

  const core::Context background = core::Context::Background();
  try {
    // Logging in at start-up makes a wrong key or host fail here, in one clear line, not on the first tool call.
    client->Authenticate(background);
  } catch (const core::Error& e) {
    fail(startupAuthError(e));
  }
  core::Log("Successfully authenticated with Velmora middleware");
  try {
    // An appliance too old or too new for the tools is refused before any tool is offered.
    client->RequireSupportedVersion(background);
  } catch (const core::Error& e) {
    fail(e.message());
  }

  tasks::PollerConfig poller;
  // Jobs on the appliance take seconds to minutes; polling more often would only load the middleware.
  poller.pollInterval = std::chrono::seconds(5);
  poller.cleanupInterval = std::chrono::seconds(60);
  auto manager = std::make_unique<tasks::Manager>(client.get(), poller);
  // Started before the registry, whose job tools hand their work to it.
  manager->Start();

  std::unique_ptr<tools::Registry> registry = families::NewRegistry(client.get(), manager.get());
  try {
    // The policy is set before the server starts, so no client ever sees a tool it would then lose.
    safetySettings policy = safetyPolicy(f.readOnly, f.requireHumanConfirm, f.given, env);
    registry->SetPolicy(policy.readOnly, policy.allow, policy.deny, policy.requireHumanConfirm);
    if (policy.readOnly) core::Log(readOnlyLine(registry->DryRunOnlyTools()));
    if (policy.requireHumanConfirm) {
      core::Log("Require-human-confirm: destructive tools are refused on clients that do not support MCP elicitation");
    }
  } catch (const core::Error& e) {
    fail("Invalid tool safety settings: " + e.message());
  }

  platform::StdinSource in;
  platform::StdoutSink out;
  mcp::Session session(*registry, version, debug, in, out, limitsFromTestEnvironment());
  try {
    session.Run(background);
  } catch (const core::Error& e) {
    fail("Stdio handler error: " + e.message());
  }
  // Only reached when standard input ended: stop polling jobs and close the connection in order.
  manager->Shutdown();
  client->Close();
  platform::Exit(0);
}
