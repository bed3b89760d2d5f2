#include "config.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>

#include "internal/core/text.h"
#include "tools/safety.h"
#include "velmora/endpoint.h"
#include "velmora/errors.h"
#include "velmora/rpc.h"

namespace mcpserver {

parsedFlags parseFlags(int argc, const char* const* argv) {
  parsedFlags out;
  flags& f = out.values;
  CLI::App app("MCP server for one Velmora NAS appliance, spoken over standard input and output.", "velmora-mcp");
  app.set_help_flag("-h,--help", "Print this help and exit");
  struct textFlag {
    const char* name;
    std::string* value;
    const char* help;
    // One table per kind of flag, so the parsing and the given-flags record below read the same rows.
  } texts[] = {
      {"velmora-url", &f.velmoraURL,
       "Velmora hostname or WebSocket URL (e.g. velmora.local, or wss://192.168.1.10/api/current)"},
      {"api-user", &f.apiUser, "User that owns the API key, sent to auth.login_ex (required; env VELMORA_API_USER)"},
      {"api-key", &f.apiKey,
       "Velmora API key for middleware authentication (env VELMORA_API_KEY; visible in the process list)"},
      {"api-key-file", &f.apiKeyFile, "Path to a file containing the Velmora API key (env VELMORA_API_KEY_FILE)"},
      {"tls-ca", &f.tlsCA, "Path to a PEM certificate to trust (e.g., the Velmora self-signed certificate)"},
      {"proxy", &f.proxy,
       "Proxy for the Velmora connection: http://, socks5:// or socks5h://host:port, or none to ignore proxy env vars "
       "(env VELMORA_PROXY; overrides HTTPS_PROXY and ALL_PROXY)"},
      {"allow-tools", &f.allowTools, "Comma-separated list of the only tools to expose (env VELMORA_MCP_ALLOW_TOOLS)"},
      {"deny-tools", &f.denyTools, "Comma-separated list of tools to hide and refuse (env VELMORA_MCP_DENY_TOOLS)"},
  };
  struct boolFlag {
    const char* name;
    bool* value;
    const char* help;
  } switches[] = {
      {"insecure", &f.insecure,
       "Disable TLS certificate verification (UNSAFE: allows man-in-the-middle attacks; prefer --tls-ca)"},
      {"version", &f.version, "Print version and exit"},
      {"debug", &f.debug, "Enable debug logging"},
      {"read-only", &f.readOnly, "Hide and refuse every tool that changes the system (env VELMORA_MCP_READ_ONLY)"},
      {"require-human-confirm", &f.requireHumanConfirm,
       "Refuse destructive tools on clients that do not support MCP elicitation, instead of falling back to a "
       "confirmation token (env VELMORA_MCP_REQUIRE_HUMAN_CONFIRM)"},
  };
  // Kept by name, so that which flags were given can be read after parsing.
  std::vector<std::pair<std::string, CLI::Option*>> options;
  // Each text flag keeps its last value, as repeated flags override earlier ones.
  for (const textFlag& t : texts) {
    options.emplace_back(t.name, app.add_option(std::string("--") + t.name, *t.value, t.help)
                                     ->type_name("string")
                                     ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast));
  }
  for (const boolFlag& b : switches) {
    options.emplace_back(b.name, app.add_flag(std::string("--") + b.name, *b.value, b.help)
                                     ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast));
  }
  // "--name=" gives name an empty value; CLI11 would take the next
  // argument instead.
  std::vector<std::string> args(argv, argv + argc);
  std::vector<std::string> split;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    bool emptyText = false;
    // Only the text flags are split; argv[0] and switches pass as they are.
    if (i > 0 && a.starts_with("--") && a.ends_with("=")) {
      for (const textFlag& t : texts) emptyText = emptyText || a == std::string("--") + t.name + "=";
    }
    if (emptyText) {
      split.push_back(a.substr(0, a.size() - 1));
      split.emplace_back();
    } else {
      split.push_back(a);
    }
  }
  // The strings of split outlive the parse, so the pointers stay valid.
  std::vector<const char*> argvSplit;
  for (const std::string& a : split) argvSplit.push_back(a.c_str());
  try {
    app.parse(static_cast<int>(argvSplit.size()), argvSplit.data());
  } catch (const CLI::CallForHelp&) {
    out.exitStatus = 0;
    out.errorText = app.help();
    return out;
  } catch (const CLI::ParseError& e) {
    // A usage error exits 2, as command-line tools do, and shows the help after the reason.
    out.exitStatus = 2;
    out.errorText = std::string(e.what()) + "\n" + app.help();
    return out;
  }
  // Records which flags were given at all, so that an explicit empty value still overrides the environment.
  for (const auto& [name, opt] : options) {
    if (opt->count() == 0) continue;
    std::vector<std::string> results = opt->results();
    f.given[name] = results.empty() ? std::string() : results.back();
  }
  return out;
}

bool truthy(const std::string& text) {
  // Any common way of saying no counts as off; anything else set is on.
  std::string v = core::ToLower(core::TrimSpace(text));
  return !(v.empty() || v == "0" || v == "no" || v == "off" || v == "false");
}

safetySettings safetyPolicy(bool readOnlyFlag, bool requireHumanConfirmFlag,
                            const std::map<std::string, std::string>& given, const envLookup& env) {
  safetySettings s;
  // Either the flag or the environment turns a safety switch on; neither can turn the other off.
  s.readOnly = readOnlyFlag || truthy(env("VELMORA_MCP_READ_ONLY").value_or(""));
  s.requireHumanConfirm = requireHumanConfirmFlag || truthy(env("VELMORA_MCP_REQUIRE_HUMAN_CONFIRM").value_or(""));
  // A flag given, even empty, wins over its environment variable.
  std::optional<std::string> allowText;
  if (auto it = given.find("allow-tools"); it != given.end()) {
    allowText = it->second;
  } else {
    allowText = env("VELMORA_MCP_ALLOW_TOOLS");
  }
  std::string denyText;
  if (auto it = given.find("deny-tools"); it != given.end()) {
    denyText = it->second;
  } else {
    denyText = env("VELMORA_MCP_DENY_TOOLS").value_or("");
  }
  if (allowText) {
    s.allow = tools::ParseToolList(*allowText);
    // An allow list that names nothing would hide every tool; refuse it rather than serve none.
    if (s.allow.empty()) {
      throw core::Error(
          "--allow-tools / VELMORA_MCP_ALLOW_TOOLS is set but names no tools; unset it to expose all tools");
    }
  }
  // An empty deny list denies nothing, unlike an empty allow list.
  s.deny = tools::ParseToolList(denyText);
  return s;
}

bool debugSwitch(bool debugFlag, const envLookup& env) {
  if (debugFlag) return true;
  std::optional<std::string> value = env("VELMORA_MCP_DEBUG");
  // The same reading of the variable as the client's own debug switch, so both agree.
  return velmora::debugFromEnv(value ? value->c_str() : nullptr);
}

std::string startupAuthError(const core::Error& err) {
  if (const auto* endpoint = core::As<velmora::EndpointError>(err)) {
    // The inner cause names the bad part of the address; the wrapper's text adds nothing.
    std::string inner = endpoint->cause() ? endpoint->cause()->message() : endpoint->message();
    return "invalid Velmora host or URL: " + inner;
  }
  if (const auto* connect = core::As<velmora::ConnectError>(err)) {
    // Whether the login was under way tells the user where the connection broke.
    if (connect->LoginAttempted()) {
      return "Could not connect to Velmora (the connection was lost during login, and reconnecting failed): " +
             connect->message();
    }
    return "Could not connect to Velmora (no login was attempted): " + connect->message();
  }
  return "Failed to authenticate with Velmora: " + err.message();
}

std::string insecureWarning(bool caFileGiven) {
  std::string w =
      "WARNING: TLS certificate verification is disabled (--insecure / VELMORA_INSECURE): the connection is "
      "vulnerable to man-in-the-middle attacks. Prefer --tls-ca <cert.pem> (or VELMORA_TLS_CA) to trust the server's "
      "certificate and keep verification on.";
  // A CA file next to --insecure suggests the user expected it to count; say that it does not.
  if (caFileGiven) w += " The CA file you gave is not used while --insecure is set.";
  return w;
}

std::string resolveVersion(const std::string& buildVersion, const std::string& moduleVersion) {
  // A configured version other than the default wins; otherwise the project's own, without its leading v.
  if (!buildVersion.empty() && buildVersion != "dev") return buildVersion;
  std::string v = moduleVersion;
  if (v.starts_with("v")) v.erase(0, 1);
  if (!moduleVersion.empty() && moduleVersion != "(devel)") return v;
  return "dev";
}

}  // namespace mcpserver
