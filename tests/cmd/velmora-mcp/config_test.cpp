/*
 * Exercises the functions that turn flags, environment variables and key files into the server's
 * startup settings, along with the texts shown when startup fails. Environment lookups go through
 * an injected function, so a test passes a small map instead of changing the process environment.
 * Functions that throw are run inside errorOf, which gives the error text, or an empty string when
 * nothing was thrown; table rows therefore use an empty expected error for success. Tests that
 * need real files share a fixture that builds a temporary directory and removes it afterwards.
 */
#include "config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "api_key.h"
#include "support/error_of.h"
#include "velmora/client.h"
#include "velmora/endpoint.h"
#include "velmora/errors.h"

namespace mcpserver {
namespace {

// The returned lookup owns its map, so it can outlive the call that made it. A missing name gives
// nullopt while a name set to "" gives an empty string, and several tests depend on that
// difference.
envLookup fakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

using testsupport::errorOf;

// Blanks and line ends around the word are ignored, so "off\n" is false. Everything outside the
// small set of off words counts as on, which is why the misspelt "offf" is true.
TEST(Truthy, TrimsAndIgnoresCase) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {{"", false},      {"  ", false},    {"0", false}, {" 0", false}, {"no", false}, {" Off ", false},
               {"FALSE", false}, {"off\n", false}, {"1", true},  {"yes", true}, {"on", true},  {"offf", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.text + "]");
    EXPECT_EQ(truthy(c.text), c.want);
  }
}

// The flag can only turn the switch on: with --debug given, a variable of "false" still yields
// true.
TEST(DebugSwitch, FlagOrTheInjectedEnvironment) {
  struct Case {
    bool flag;
    std::map<std::string, std::string> env;
    bool want;
  } cases[] = {
      {false, {}, false},
      {false, {{"VELMORA_MCP_DEBUG", "1"}}, true},
      {false, {{"VELMORA_MCP_DEBUG", "Yes"}}, true},
      {false, {{"VELMORA_MCP_DEBUG", "OFF"}}, false},
      {false, {{"VELMORA_MCP_DEBUG", ""}}, false},
      // Not trimmed, unlike the other switches: " 0" is on.
      {false, {{"VELMORA_MCP_DEBUG", " 0"}}, true},
      {true, {{"VELMORA_MCP_DEBUG", "false"}}, true},
  };
  for (const Case& c : cases) {
    // The empty check has to come first, because begin() of an empty map must not be dereferenced.
    SCOPED_TRACE(std::string(c.flag ? "--debug " : "") +
                 (c.env.empty() ? "(unset)" : "[" + c.env.begin()->second + "]"));
    EXPECT_EQ(debugSwitch(c.flag, fakeEnv(c.env)), c.want);
  }
}

// ctest also runs this with VELMORA_MCP_DEBUG=1 in the process environment
// from the start (velmora_mcp_config_debug_env): the switch still starts
// off, and only the lookup given to debugSwitch counts.
TEST(DebugSwitch, IgnoresTheProcessEnvironment) {
  EXPECT_FALSE(velmora::Client::DebugLogging());
  const char* old = std::getenv("VELMORA_MCP_DEBUG");
  // The value is copied because the setenv below may invalidate the pointer that getenv returned.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("VELMORA_MCP_DEBUG", "1", 1);
  // The process now has the variable set to 1 while the injected lookup has nothing, so a true
  // result would mean the real environment had been read.
  EXPECT_FALSE(debugSwitch(false, fakeEnv({})));
  // A variable that was absent is removed again, not set to "", so later tests in the process find
  // the environment as it was.
  if (saved) {
    ::setenv("VELMORA_MCP_DEBUG", saved->c_str(), 1);
  } else {
    ::unsetenv("VELMORA_MCP_DEBUG");
  }
}

TEST(SafetyPolicy, FlagsWinOverTheEnvironment) {
  // A flag and a variable share this text. An allow list that is present but holds no names, such
  // as "" or a lone ",", is an error and is not taken as "no restriction"; an empty deny list is
  // accepted.
  const std::string namesNoTools =
      "--allow-tools / VELMORA_MCP_ALLOW_TOOLS is set but names no tools; unset it to expose all tools";
  struct Case {
    std::string name;
    // Holds only the flags that were on the command line. The presence of a key is what lets an
    // empty flag hide its variable: an empty deny-tools beats a variable of "a" and leaves the
    // list empty.
    std::map<std::string, std::string> given;
    std::map<std::string, std::string> env;
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    bool readOnly;
    std::string err;
  } cases[] = {
      {"nothing set", {}, {}, {}, {}, false, ""},
      {"empty allow flag", {{"allow-tools", ""}}, {}, {}, {}, false, namesNoTools},
      {"allow variable set empty", {}, {{"VELMORA_MCP_ALLOW_TOOLS", ""}}, {}, {}, false, namesNoTools},
      {"allow variable a lone comma", {}, {{"VELMORA_MCP_ALLOW_TOOLS", ","}}, {}, {}, false, namesNoTools},
      {"allow flag hides the variable",
       {{"allow-tools", "b"}},
       {{"VELMORA_MCP_ALLOW_TOOLS", "a"}},
       {"b"},
       {},
       false,
       ""},
      {"allow variable", {}, {{"VELMORA_MCP_ALLOW_TOOLS", " a , b "}}, {"a", "b"}, {}, false, ""},
      {"empty deny flag hides the variable",
       {{"deny-tools", ""}},
       {{"VELMORA_MCP_DENY_TOOLS", "a"}},
       {},
       {},
       false,
       ""},
      {"deny variable", {}, {{"VELMORA_MCP_DENY_TOOLS", "x,y"}}, {}, {"x", "y"}, false, ""},
      {"read-only off with blanks", {}, {{"VELMORA_MCP_READ_ONLY", " OFF "}}, {}, {}, false, ""},
      {"read-only yes", {}, {{"VELMORA_MCP_READ_ONLY", "yes"}}, {}, {}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    safetySettings got;
    std::string err = errorOf([&] { got = safetyPolicy(false, false, c.given, fakeEnv(c.env)); });
    EXPECT_EQ(err, c.err);
    // When safetyPolicy throws, the assignment never happens and got keeps its initial state, so
    // there are no settings to compare.
    if (!err.empty()) continue;
    EXPECT_EQ(got.allow, c.allow);
    EXPECT_EQ(got.deny, c.deny);
    EXPECT_EQ(got.readOnly, c.readOnly);
  }
  EXPECT_TRUE(safetyPolicy(true, false, {}, fakeEnv({})).readOnly);
  EXPECT_TRUE(
      safetyPolicy(false, false, {}, fakeEnv({{"VELMORA_MCP_REQUIRE_HUMAN_CONFIRM", "true"}})).requireHumanConfirm);
}

// The process id in the directory name keeps test processes running at the same time apart.
// GoogleTest builds a new fixture for each test, so every test starts with an empty directory.
class KeyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("velmora-key-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& content, mode_t mode) {
    std::string path = (dir_ / name).string();
    // The temporary stream is destroyed at the end of this statement, so the content is flushed
    // and the file closed before its mode changes. The chmod gives the exact mode, whatever the
    // umask is.
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), mode);
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(KeyFiles, ReadAPIKeyFile) {
  std::string open = write("open", "key\n", 0640);
  // Only one line end is taken off, whether "\n" or "\r\n": "key\r\n" gives "key", but "key\n\n"
  // keeps its first newline.
  std::string crlf = write("crlf", "key\r\n", 0600);
  std::string twoLines = write("two", "key\n\n", 0600);
  std::string empty = write("empty", "\n", 0600);
  // 4095 key bytes and a newline make 4096, exactly the limit, so this file must still be
  // accepted.
  std::string largest = write("largest", std::string(4095, 'k') + "\n", 0600);
  // Sparse: a size that would be slow to read and large to hold.
  std::string huge = write("huge", "", 0600);
  // 256 << 20 is 268435456, the byte count that the expected message reports.
  std::filesystem::resize_file(huge, 256u << 20);
  std::string fifo = (dir_ / "fifo").string();
  // Nothing ever opens the writing end, so an ordinary blocking open for reading would hang the
  // test here instead of returning the "regular file" error.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string missing = (dir_ / "missing").string();
  std::string directory = dir_.string();

  struct Case {
    std::string path;
    std::string key;
    std::string err;
  } cases[] = {
      {crlf, "key", ""},
      {twoLines, "key\n", ""},
      {open, "", "API key file " + open + " is readable by group or others (mode 0640); chmod 600 the file and retry"},
      {empty, "", "API key file " + empty + " is empty"},
      {largest, std::string(4095, 'k'), ""},
      {huge, "", "API key file " + huge + " is too large (268435456 bytes; a key file holds at most 4096 bytes)"},
      {directory, "", "API key file " + directory + " must be a regular file"},
      {fifo, "", "API key file " + fifo + " must be a regular file"},
      {missing, "", "cannot read API key file " + missing + ": open " + missing + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Declared anew for each row, so a read that throws leaves it empty, matching the empty key in
    // the error rows.
    std::string key;
    EXPECT_EQ(errorOf([&] { key = readAPIKeyFile(c.path); }), c.err);
    EXPECT_EQ(key, c.key);
  }
}

TEST_F(KeyFiles, ResolveAPIKeyNeverMixesFlagsAndVariables) {
  std::string file = write("key", "from-file\n", 0600);
  // These two variables together are an error when no flag is given, as checked below. The calls
  // that succeed with a flag therefore show that a flag keeps the variables out of the decision
  // altogether.
  const auto both = fakeEnv({{"VELMORA_API_KEY", "k"}, {"VELMORA_API_KEY_FILE", "/nonexistent"}});
  EXPECT_EQ(resolveAPIKey("flag-key", "", both), "flag-key");
  EXPECT_EQ(resolveAPIKey("", file, both), "from-file");
  EXPECT_EQ(errorOf([&] { resolveAPIKey("a", file, fakeEnv({})); }), "provide only one of --api-key or --api-key-file");
  EXPECT_EQ(errorOf([&] { resolveAPIKey("", "", both); }),
            "provide only one of VELMORA_API_KEY or VELMORA_API_KEY_FILE");
  EXPECT_EQ(resolveAPIKey("", "", fakeEnv({{"VELMORA_API_KEY_FILE", file}})), "from-file");
  EXPECT_EQ(resolveAPIKey("", "", fakeEnv({{"VELMORA_API_KEY", "env-key"}})), "env-key");
  // No source at all gives an empty key and no error; checkRequired is what reports the missing
  // key.
  EXPECT_EQ(resolveAPIKey("", "", fakeEnv({})), "");
}

// An empty string counts as missing. All gaps are reported in one message, in the order URL, key,
// user, so a user can fix them in one go.
TEST(CheckRequired, NamesEveryMissingItemInOrder) {
  EXPECT_EQ(errorOf([] { checkRequired("", "", ""); }),
            "missing required configuration: --velmora-url (VELMORA_URL), --api-key (VELMORA_API_KEY, or "
            "--api-key-file / VELMORA_API_KEY_FILE), --api-user (VELMORA_API_USER, the user that owns the API key)");
  EXPECT_EQ(errorOf([] { checkRequired("u", "k", ""); }),
            "missing required configuration: --api-user (VELMORA_API_USER, the user that owns the API key)");
  EXPECT_EQ(errorOf([] { checkRequired("u", "k", "x"); }), "");
}

TEST(StartupAuthError, ChoosesTheTextByTheErrorInside) {
  core::Error refused("dial tcp 127.0.0.1:1: connection refused");
  // The endpoint error is found beneath the "login" wrapper, and the wrapper's own text does not
  // appear in the result.
  EXPECT_EQ(startupAuthError(core::Wrap("login", velmora::EndpointError(core::Error("bad port")))),
            "invalid Velmora host or URL: bad port");
  // The second argument picks the explanation: true for a connection lost during login, false when
  // no login was attempted.
  EXPECT_EQ(startupAuthError(velmora::ConnectError(refused, true)),
            "Could not connect to Velmora (the connection was lost during login, and reconnecting failed): "
            "connection failed: dial tcp 127.0.0.1:1: connection refused");
  EXPECT_EQ(startupAuthError(velmora::ConnectError(refused, false)),
            "Could not connect to Velmora (no login was attempted): connection failed: dial tcp 127.0.0.1:1: "
            "connection refused");
  EXPECT_EQ(startupAuthError(core::Error("authentication failed")),
            "Failed to authenticate with Velmora: authentication failed");
}

TEST(InsecureWarning, MentionsAnIgnoredCAFile) {
  const std::string base =
      "WARNING: TLS certificate verification is disabled (--insecure / VELMORA_INSECURE): the connection is "
      "vulnerable to man-in-the-middle attacks. Prefer --tls-ca <cert.pem> (or VELMORA_TLS_CA) to trust the server's "
      "certificate and keep verification on.";
  EXPECT_EQ(insecureWarning(false), base);
  EXPECT_EQ(insecureWarning(true), base + " The CA file you gave is not used while --insecure is set.");
}

// A build version of "" or "dev" gives way to the module version, which loses a leading "v":
// "v2.0.0" becomes "2.0.0". A module version of "" or "(devel)" counts as none, leaving "dev".
TEST(ResolveVersion, BuildThenModuleThenDev) {
  struct Case {
    std::string build, module, want;
  } cases[] = {{"1.0.1", "v2.0.0", "1.0.1"},
               {"dev", "v2.0.0", "2.0.0"},
               {"", "2.0.0", "2.0.0"},
               {"dev", "(devel)", "dev"},
               {"", "", "dev"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.build + "/" + c.module);
    EXPECT_EQ(resolveVersion(c.build, c.module), c.want);
  }
}

TEST(ParseFlags, ValuesGivenFlagsAndExitStatuses) {
  auto parse = [](std::vector<const char*> args) {
    // The program name must occupy the first slot, as in a real argv, or the first option would be
    // taken for it.
    args.insert(args.begin(), "velmora-mcp");
    return parseFlags(static_cast<int>(args.size()), args.data());
  };
  parsedFlags p = parse({"--velmora-url", "nas", "--api-user=admin", "--allow-tools", "", "--deny-tools=", "--debug"});
  ASSERT_FALSE(p.exitStatus);
  EXPECT_EQ(p.values.velmoraURL, "nas");
  EXPECT_EQ(p.values.apiUser, "admin");
  EXPECT_TRUE(p.values.debug);
  EXPECT_FALSE(p.values.insecure);
  // An empty value still counts as given, in both the "--flag value" and "--flag=value" forms. The
  // safetyPolicy tests use maps with the same keys.
  EXPECT_EQ(p.values.given.count("allow-tools"), 1u);
  EXPECT_EQ(p.values.given.at("allow-tools"), "");
  EXPECT_EQ(p.values.given.at("deny-tools"), "");
  EXPECT_EQ(p.values.given.count("api-key"), 0u);

  EXPECT_FALSE(parse({"--insecure=false"}).values.insecure);
  EXPECT_TRUE(parse({"--insecure"}).values.insecure);
  struct Case {
    std::vector<const char*> args;
    int status;
  } exits[] = {{{"--help"}, 0}, {{"-h"}, 0}, {{"--bogus"}, 2}, {{"--velmora-url"}, 2}, {{"--insecure=maybe"}, 2}};
  for (const Case& c : exits) {
    SCOPED_TRACE(c.args[0]);
    parsedFlags got = parse(c.args);
    EXPECT_EQ(got.exitStatus, c.status);
    // The usage text comes with help (status 0) as well as with bad usage (status 2); one option
    // name stands in for the whole list.
    EXPECT_NE(got.errorText.find("--require-human-confirm"), std::string::npos) << got.errorText;
  }
}

}  // namespace
}  // namespace mcpserver
