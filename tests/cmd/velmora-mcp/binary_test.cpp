// Black-box tests: the real velmora-mcp binary against the simulated
// appliance, spoken to over its standard input and output.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "internal/core/json.h"
#include "sim/appliance.h"
#include "sim/sharing.h"

namespace mcpserver {
namespace {

using testing::ChildProcess;

// Runs the compiled server as a child process against a simulated appliance and judges it from
// outside, by its replies, its log on standard error and its exit status. A test takes the
// settings from env(), changes what it is about, and either calls start() when the process should
// end by itself or serve() when it needs a server that answers. Requests go out as JSON lines and
// replies are matched by id, while the test changes the appliance through sim_ to provoke delays,
// odd data or refusals. The log is complete only after Wait(), so checks that something is absent
// from it come after the exit.
class Binary : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so a version, delay or fixture set on sim_ in one
  // test does not carry over to the next.
  void SetUp() override { sim_.Start(); }

  // The environment of a configured server, with extra (or, with an empty
  // value in remove, fewer) variables.
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) {
    // ChildProcess passes this map as the child's whole environment. Nothing is inherited from the
    // test runner, so a VELMORA_ variable set in a developer's shell cannot change a result.
    std::map<std::string, std::string> e{{"PATH", "/usr/bin:/bin"},
                                         {"VELMORA_URL", sim_.Url()},
                                         {"VELMORA_API_USER", "admin"},
                                         {"VELMORA_API_KEY", "sim-key-0123456789"},
                                         {"VELMORA_TLS_CA", sim_.CaFile()}};
    for (auto& [k, v] : extra) {
      // Only the marker "<unset>" removes a variable. An empty string is stored as it is, which
      // leaves the variable present but empty.
      if (v == "<unset>") {
        e.erase(k);
      } else {
        e[k] = v;
      }
    }
    return e;
  }
  // Returns as soon as the process is spawned, so the server may still be starting, or may already
  // have failed.
  std::unique_ptr<ChildProcess> start(std::vector<std::string> args, std::map<std::string, std::string> e) {
    return std::make_unique<ChildProcess>(VELMORA_MCP_BINARY, args, e);
  }
  // Starts a configured server and waits until it serves.
  std::unique_ptr<ChildProcess> serve(std::vector<std::string> args = {},
                                      std::map<std::string, std::string> extra = {}) {
    auto child = start(std::move(args), env(std::move(extra)));
    // Ask blocks until the reply arrives, which is what makes serve() wait for startup. Id 0 stays
    // clear of the tests' own ids, which begin at 1. If the child exits early, the reply is a null
    // value and the check below fails with its dump.
    core::Json reply = child->Ask({{"jsonrpc", "2.0"}, {"id", 0}, {"method", "ping"}});
    EXPECT_TRUE(reply.contains("result")) << reply.dump();
    return child;
  }

  sim::Appliance sim_;
};

// Replies are matched by id, so calls made on one child need different ids.
core::Json callTool(int id, const std::string& name, core::Json args = core::Json::object()) {
  return {{"jsonrpc", "2.0"},
          {"id", id},
          {"method", "tools/call"},
          {"params", {{"name", name}, {"arguments", std::move(args)}}}};
}

// Needs a tool result: a reply that carries a JSON-RPC error has no content, and tests read its
// "error" member directly. Only the first content item is returned.
std::string textOf(const core::Json& reply) {
  const core::Json& content = reply["result"]["content"];
  return content.empty() ? "" : content[0]["text"].get<std::string>();
}

// Call it after Wait(): only then does StderrLines wait for the end of the log. Before that, the
// result is just the latest line that happened to arrive. A last line without a newline counts
// too.
std::string lastLine(ChildProcess& child) {
  std::vector<std::string> lines = child.StderrLines();
  return lines.empty() ? "" : lines.back();
}

// The log line without its "YYYY/MM/DD HH:MM:SS " prefix.
std::string logText(const std::string& line) { return line.size() > 20 ? line.substr(20) : line; }

TEST_F(Binary, VersionHelpAndUsageErrors) {
  // No VELMORA_ variable is given, so --version has to work before any configuration is checked.
  auto version = start({"--version"}, {{"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(version->Wait(), 0);
  EXPECT_EQ(version->RemainingStdout(), "velmora-mcp version 1.0.1\n");

  auto help = start({"--help"}, {});
  EXPECT_EQ(help->Wait(), 0);
  // Standard output carries the protocol, so the help text belongs on standard error.
  EXPECT_EQ(help->RemainingStdout(), "");
  std::vector<std::string> usage = help->StderrLines();
  ASSERT_FALSE(usage.empty());
  EXPECT_EQ(usage[1], "Usage: velmora-mcp [OPTIONS]");

  auto bogus = start({"--bogus"}, {});
  // Bad usage ends with status 2, which sets it apart from the startup failures below, which end
  // with 1.
  EXPECT_EQ(bogus->Wait(), 2);
  EXPECT_EQ(bogus->StderrLines().at(0), "The following argument was not expected: --bogus");
}

TEST_F(Binary, ServerReportsTheProgramVersion) {
  auto child = serve();
  core::Json init =
      child->Ask({{"jsonrpc", "2.0"},
                  {"id", 1},
                  {"method", "initialize"},
                  {"params", {{"protocolVersion", "2025-11-25"}, {"capabilities", core::Json::object()}}}});
  // The whole object is compared, so an added field fails as well as a changed one. The version
  // also appears in the --version test; both places change together.
  const core::Json server = core::Parse(R"({"name":"velmora-mcp","version":"1.0.1"})");
  EXPECT_EQ(init["result"]["serverInfo"], server) << init.dump();

  // Here the protocol version and the capabilities travel inside the request's _meta instead of in
  // an initialize call.
  core::Json meta{{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                  {"io.modelcontextprotocol/clientCapabilities", core::Json::object()}};
  core::Json discover =
      child->Ask({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "server/discover"}, {"params", {{"_meta", meta}}}});
  EXPECT_EQ(discover["result"]["serverInfo"], server) << discover.dump();
  EXPECT_EQ(discover["result"]["_meta"]["io.modelcontextprotocol/serverInfo"], server) << discover.dump();
}

TEST_F(Binary, DebugLoggingFromTheFlagOrTheEnvironment) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool want;
  } cases[] = {
      {"neither", {}, {}, false},
      {"flag", {"--debug"}, {}, true},
      {"environment", {}, {{"VELMORA_MCP_DEBUG", "1"}}, true},
      {"environment off", {}, {{"VELMORA_MCP_DEBUG", "off"}}, false},
  };
  // The "environment off" case shows that the variable's value counts, not merely its presence.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = serve(c.args, c.env);
    // Ending the input makes the server exit, and only after that exit is the log complete. The
    // cases that want false depend on this, since a partial log could lack the lines by chance.
    child->CloseStdin();
    EXPECT_EQ(child->Wait(), 0);
    // With debug on, the client logs whole requests (not only id and method)
    // and the server its replies.
    bool requests = false, replies = false;
    for (const std::string& line : child->StderrLines()) {
      requests = requests || logText(line).starts_with("Sending request: {");
      replies = replies || logText(line).starts_with("[STDOUT] ");
      // Checked with debug on as well, when whole requests are logged. The prefix "sim-key" is
      // enough to catch a key that was cut short.
      EXPECT_EQ(line.find("sim-key"), std::string::npos) << line;
    }
    EXPECT_EQ(requests, c.want);
    EXPECT_EQ(replies, c.want);
  }
}

TEST_F(Binary, StartupFailuresEndWithOneLineAndStatusOne) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  const std::string dir = std::filesystem::temp_directory_path() / ("velmora-bin-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The content is the valid key, so the file's mode is the only thing left to object to. The
  // explicit chmod makes the mode 0644 whatever the umask is.
  const std::string openKey = dir + "/open.key";
  std::ofstream(openKey) << "sim-key-0123456789\n";
  ::chmod(openKey.c_str(), 0644);
  const std::string notPem = dir + "/ca.pem";
  // The temporary stream is closed at the end of the statement, so the content is on disk before a
  // child opens the file.
  std::ofstream(notPem) << "not a certificate\n";

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string want;  // the last log line, or its beginning when it ends with "..."
  } cases[] = {
      {"nothing configured",
       {},
       {{"VELMORA_URL", "<unset>"}, {"VELMORA_API_USER", "<unset>"}, {"VELMORA_API_KEY", "<unset>"}},
       "missing required configuration: --velmora-url (VELMORA_URL), --api-key (VELMORA_API_KEY, or --api-key-file / "
       "VELMORA_API_KEY_FILE), --api-user (VELMORA_API_USER, the user that owns the API key)"},
      {"both key variables",
       {},
       {{"VELMORA_API_KEY_FILE", openKey}},
       "provide only one of VELMORA_API_KEY or VELMORA_API_KEY_FILE"},
      {"key file open to others",
       {"--api-key-file", openKey},
       {{"VELMORA_API_KEY", "<unset>"}},
       "API key file " + openKey + " is readable by group or others (mode 0644); chmod 600 the file and retry"},
      {"bad CA file", {"--tls-ca", notPem}, {}, "Failed to configure TLS: ..."},
      {"wrong key", {"--api-key", "wrong"}, {}, "Failed to authenticate with Velmora: ..."},
      {"wrong scheme",
       {"--velmora-url", "ws://127.0.0.1:1/api/current"},
       {},
       "... (check --velmora-url / VELMORA_URL)"},
      {"nobody listening",
       {"--velmora-url", "wss://127.0.0.1:1/api/current"},
       {},
       "Could not connect to Velmora (no login was attempted): ..."},
      {"blank-zero insecure keeps verification on",
       {},
       {{"VELMORA_TLS_CA", "<unset>"}, {"VELMORA_INSECURE", " 0"}},
       "Could not connect to Velmora (no login was attempted): ..."},
      {"allow list naming nothing",
       {"--allow-tools", ""},
       {},
       "Invalid tool safety settings: --allow-tools / VELMORA_MCP_ALLOW_TOOLS is set but names no tools; unset it to "
       "expose all tools"},
      {"allow variable a lone comma",
       {},
       {{"VELMORA_MCP_ALLOW_TOOLS", ","}},
       "Invalid tool safety settings: --allow-tools / VELMORA_MCP_ALLOW_TOOLS is set but names no tools; unset it to "
       "expose all tools"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is laid over a working configuration and states only its difference. "both key
    // variables" adds just the file variable, because env() already sets VELMORA_API_KEY, and
    // "wrong key" relies on the flag winning over that variable.
    auto child = start(c.args, env(c.env));
    EXPECT_EQ(child->Wait(), 1);
    std::string got = logText(lastLine(*child));
    // The dots stand for text that is not compared. "Failed to configure TLS: ..." loses its last
    // three characters and is matched as a beginning; a pattern that starts with dots is matched
    // as an ending; without dots the whole line must be equal.
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 3))) << got;
    } else if (c.want.starts_with("...")) {
      EXPECT_TRUE(got.ends_with(c.want.substr(3))) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
    EXPECT_EQ(child->RemainingStdout(), "");
    for (const std::string& line : child->StderrLines()) EXPECT_EQ(line.find("sim-key"), std::string::npos) << line;
  }
  // The loop uses EXPECT, not ASSERT, so a failed case does not return early and skip this
  // removal.
  std::filesystem::remove_all(dir);
}

TEST_F(Binary, UnsupportedMiddlewareIsRefused) {
  sim_.SetVersion("25.04.2");
  // Uses start(), since a server that refuses the appliance never answers the ping that serve()
  // waits for.
  auto child = start({}, env());
  EXPECT_EQ(child->Wait(), 1);
  EXPECT_NE(lastLine(*child).find("25.04"), std::string::npos) << lastLine(*child);
}

TEST_F(Binary, InsecureSwitchWarnsAndStdinEndExitsZero) {
  // With the CA file removed, the simulated appliance's certificate cannot be verified, so a clean
  // run depends on the switch. The " 0" case above is the counterpart: there the connection fails.
  auto child = start({}, env({{"VELMORA_TLS_CA", "<unset>"}, {"VELMORA_INSECURE", "yes"}}));
  child->CloseStdin();
  EXPECT_EQ(child->Wait(), 0);
  std::vector<std::string> lines = child->StderrLines();
  bool warned = false;
  for (const std::string& l : lines)
    warned = warned || logText(l).starts_with("WARNING: TLS certificate verification is disabled");
  EXPECT_TRUE(warned);
  EXPECT_EQ(child->RemainingStdout(), "");
}

TEST_F(Binary, TransportErrorsAndTheToolList) {
  auto child = serve({"--deny-tools", "tasks_get"});
  // These are two input lines, the second one empty, and each gets its own error. No id can be
  // read from either, so the replies carry a null id and are fetched with ReadLine instead of Ask.
  child->Write("{oops\n\n");
  // The delimiter j is needed because the message contains a parenthesis followed by a quote,
  // which would end a plain raw string early.
  EXPECT_EQ(
      child->ReadLine(),
      R"j({"error":{"code":-32700,"message":"Parse error: invalid character 'o' looking for beginning of object key string (at offset 1)"},"id":null,"jsonrpc":"2.0"})j");
  EXPECT_EQ(
      child->ReadLine(),
      R"j({"error":{"code":-32700,"message":"Parse error: unexpected end of JSON input (at offset 0)"},"id":null,"jsonrpc":"2.0"})j");
  // 64 MiB is the limit of one line.
  child->Write(std::string(64 << 20, ' ') + "x\n");
  // The line holds 64 * 1048576 = 67108864 spaces and an "x", one byte over the limit. The
  // requests that follow use the same child, so an oversized line must not end the server.
  EXPECT_EQ(
      child->ReadLine(),
      R"({"error":{"code":-32600,"message":"Request too large: the limit is 67108864 bytes"},"id":null,"jsonrpc":"2.0"})");

  core::Json list = child->Ask({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}});
  std::vector<std::string> names;
  for (const core::Json& t : list["result"]["tools"]) names.push_back(t["name"]);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(std::count(names.begin(), names.end(), "tasks_get"), 0);
  // An ASSERT, because the readOnlyHint check in the loop below would silently never run if
  // tasks_list were absent.
  ASSERT_EQ(std::count(names.begin(), names.end(), "tasks_list"), 1);
  for (const core::Json& t : list["result"]["tools"]) {
    SCOPED_TRACE(t["name"].get<std::string>());
    ASSERT_TRUE(t.contains("annotations"));
    EXPECT_TRUE(t["annotations"].contains("destructiveHint"));
    EXPECT_TRUE(t["annotations"].contains("openWorldHint"));
    if (t["name"] == "tasks_list") {
      EXPECT_EQ(t["annotations"]["readOnlyHint"], true);
    }
  }

  // Hiding a tool from the list is not enough; a client may still call it by name. A denied tool
  // answers with a result marked isError, while an unknown name is a protocol error, -32602.
  core::Json denied = child->Ask(callTool(2, "tasks_get", {{"task_id", "x"}}));
  EXPECT_EQ(denied["result"]["isError"], true);
  EXPECT_EQ(textOf(denied), "Error: tool tasks_get is disabled by --deny-tools / VELMORA_MCP_DENY_TOOLS");
  core::Json unknown = child->Ask(callTool(3, "no_such_tool"));
  EXPECT_EQ(unknown["error"]["code"], -32602);
  EXPECT_EQ(unknown["error"]["message"], "unknown tool \"no_such_tool\"");
  core::Json tasks = child->Ask(callTool(4, "tasks_list"));
  EXPECT_EQ(tasks["result"]["isError"], false);
  EXPECT_TRUE(core::Parse(textOf(tasks)).contains("tasks")) << textOf(tasks);
  child->CloseStdin();
  EXPECT_EQ(child->Wait(), 0);
}

// The stored directory-service configurations hold secrets at the top
// level, in the credential, in ID maps and in trusted domains; none reaches
// a reply or, with debug logging on, the log.
TEST_F(Binary, DirectoryServiceSecretsNeverLeave) {
  const sim::DirectoryService presets[] = {sim::ActiveDirectoryJoined(), sim::ActiveDirectoryFaulted(),
                                           sim::LdapWithBindCredentials(), sim::IpaJoined(), sim::NoDirectoryService()};
  auto child = serve({"--debug"});
  int id = 1;
  for (const sim::DirectoryService& preset : presets) {
    SCOPED_TRACE(preset.status.dump());
    // The appliance's state is swapped under a running server, so one child and one log cover all
    // the presets.
    sim_.State().sharing->directory.Use(preset);
    for (const char* tool : {"query_directory_services", "get_directory_service_status"}) {
      const core::Json reply = child->Ask(callTool(id++, tool));
      EXPECT_EQ(reply["result"]["isError"], false) << reply.dump();
      const std::string text = textOf(reply);
      for (const std::string& secret : sim::PlantedDirectorySecrets()) {
        EXPECT_EQ(text.find(secret), std::string::npos) << tool << " shows " << secret << ": " << text;
      }
    }
  }
  // The loop ended on the preset without a directory service, so the LDAP one has to be set again
  // before its fields are looked at.
  const core::Json ldap = [&] {
    sim_.State().sharing->directory.Use(sim::LdapWithBindCredentials());
    return core::Parse(textOf(child->Ask(callTool(id++, "query_directory_services"))));
  }();
  // The top-level secret is masked by the tool (and its mask redacted again
  // on the way out), the nested ones by the reply's redaction, as the
  // configuring tool accepts them back.
  EXPECT_EQ(ldap["configuration"]["bindpw"], "[REDACTED]");
  EXPECT_EQ(ldap["configuration"]["credential"]["bindpw"], "[REDACTED]");
  // The bind name is no secret and must come through unchanged, which shows that single fields are
  // masked and not the credential as a whole.
  EXPECT_EQ(ldap["configuration"]["credential"]["binddn"], "cn=velmora,ou=services,dc=example,dc=org");
  EXPECT_EQ(ldap["configuration"]["configuration"]["idmap"]["ldap_user_dn_password"], "[REDACTED]");
  child->CloseStdin();
  EXPECT_EQ(child->Wait(), 0);
  for (const std::string& line : child->StderrLines()) {
    for (const std::string& secret : sim::PlantedDirectorySecrets()) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

TEST_F(Binary, AppConfigurationsShowNoPlantedSecret) {
  auto child = serve({"--debug"});
  std::vector<std::string> texts;
  int id = 1;
  for (const sim::App& app : sim_.Apps()) {
    core::Json reply = child->Ask(callTool(id++, "get_app_config", {{"app_name", app.name}}));
    EXPECT_EQ(reply["result"]["isError"], false) << reply.dump();
    texts.push_back(textOf(reply));
  }
  // A second tool returns the same configurations by another path, all in one reply, so its text
  // is searched for secrets too.
  core::Json all = child->Ask(callTool(id++, "query_apps", {{"include_config", true}}));
  texts.push_back(textOf(all));
  // The configurations did arrive, with their secrets marked.
  EXPECT_NE(texts.back().find("\"password\": \"[REDACTED]\""), std::string::npos) << texts.back();
  // An ordinary path must survive. Without such a check, a reply with no configuration in it would
  // pass the search for secrets.
  EXPECT_NE(texts.back().find("/mnt/tank/apps/mediaserver/config"), std::string::npos);
  child->CloseStdin();
  EXPECT_EQ(child->Wait(), 0);
  const std::vector<std::string> log = child->StderrLines();
  for (const std::string& secret : sim::PlantedAppSecrets()) {
    for (const std::string& text : texts) EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    for (const std::string& line : log) EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
  }
}

TEST_F(Binary, LongOutputIsCutAt100KiB) {
  // The name alone is longer than the limit of 102400 bytes, so the cut falls inside it whatever
  // the other fields add.
  const std::string big(150000, 'p');
  sim_.SetFixture("pool.query",
                  core::Json::array({{{"id", 1}, {"name", big}, {"status", "ONLINE"}, {"healthy", true}}}));
  auto child = serve();
  core::Json reply = child->Ask(callTool(1, "query_pools"));
  std::string text = textOf(reply);
  // 100 * 1024 = 102400 is the size of the whole text, so the notice at its end takes its room
  // from the output and is not added on top.
  EXPECT_EQ(text.size(), 102400u);
  EXPECT_TRUE(
      text.ends_with("\n\n[truncated] Output exceeded 100 KiB and was cut. Narrow the query with limit, select, "
                     "or filters and call again."));
}

TEST_F(Binary, NinthCallWaitsForOneOfEight) {
  auto child = serve();
  sim_.SetMethodDelay("pool.query", std::chrono::milliseconds(1500));
  // Send does not wait for a reply, so the eight calls overlap; Ask would run them one after
  // another.
  for (int id = 1; id <= 8; id++) child->Send(callTool(id, "query_pools"));
  // All eight hold their slot once the appliance has their queries.
  for (int i = 0; i < 3000 && sim_.RequestsFor("pool.query").size() < 8; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The wait above gives up after about 3000 * 5 ms = 15 seconds, so the count is checked before
  // the ninth call relies on it.
  ASSERT_EQ(sim_.RequestsFor("pool.query").size(), 8u);
  // tasks_list needs no middleware call, yet it cannot start before a slot frees.
  core::Json ninth = child->Ask(callTool(9, "tasks_list"));
  EXPECT_EQ(ninth["result"]["isError"], false);
  ASSERT_FALSE(child->ReplyOrder().empty());
  EXPECT_NE(child->ReplyOrder().front(), 9);
  // Replies that Ask read while looking for id 9 were set aside by the child object. Reply
  // searches those first and then reads on, so the order of arrival does not matter here.
  for (int id = 1; id <= 8; id++) EXPECT_EQ(child->Reply(id)["result"]["isError"], false) << id;
}

TEST_F(Binary, CallTimeOut) {
  // The limit is lowered to 500 ms to keep the test short. The appliance's delay of 20 seconds is
  // far beyond it, yet below the 30 seconds after which ChildProcess stops waiting for a line.
  auto child = serve({}, {{"VELMORA_MCP_TEST_CALL_TIMEOUT_MS", "500"}});
  sim_.SetMethodDelay("pool.query", std::chrono::seconds(20));
  EXPECT_EQ(textOf(child->Ask(callTool(1, "query_pools"))),
            "Error: tool query_pools did not finish within 500ms; it may still complete on Velmora, so check the "
            "system state before retrying");
  sim_.SetMethodDelay("pool.query", std::chrono::milliseconds(0));
}

TEST_F(Binary, ClosedStdoutIsAnErrorNotASilentDeath) {
  // serve() cannot be used, because its ping reply could not be read.
  auto child = std::make_unique<ChildProcess>(VELMORA_MCP_BINARY, std::vector<std::string>{}, env(),
                                              /*closedStdout=*/true);
  child->Send({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}});
  // Status 1 means the server handled the failed write itself. Had SIGPIPE ended it, Wait would
  // return 128 + 13 = 141.
  EXPECT_EQ(child->Wait(), 1);
  EXPECT_EQ(logText(lastLine(*child)),
            "Stdio handler error: failed to write to stdout: write /dev/stdout: broken pipe");
}

TEST_F(Binary, EndOfInputDuringACallExitsZero) {
  auto child = serve();
  sim_.SetMethodDelay("pool.query", std::chrono::seconds(20));
  child->Send(callTool(1, "query_pools"));
  // Waits until the appliance has the query, so that the call is really in progress when the input
  // ends.
  for (int i = 0; i < 3000 && sim_.RequestsFor("pool.query").empty(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  child->CloseStdin();
  // A child that hangs is killed after 30 seconds and reported as 128 + 9 = 137, so it fails here
  // instead of blocking the run.
  EXPECT_EQ(child->Wait(), 0);
  sim_.SetMethodDelay("pool.query", std::chrono::milliseconds(0));
}

}  // namespace
}  // namespace mcpserver
