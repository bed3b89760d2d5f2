// The client through real proxies (tinyproxy for HTTP CONNECT, microsocks for
// SOCKS5) to the simulated appliance. A loopback appliance address always
// connects directly, so the appliance is addressed as velmora-sim, a name
// that with_sim_hostname.sh makes resolve to 127.0.0.1 for this binary only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "sim/appliance.h"
#include "test_support.h"
#include "velmora/client.h"

extern char** environ;

namespace velmora {
namespace {

using core::Json;
using testing::ErrorOf;
using testing::LogCapture;
using testing::WaitUntil;

const std::string kKey = "sim-key-0123456789";

// A program from PATH (or the sbin directories); empty when missing.
std::string findProgram(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/usr/bin:/sbin:/bin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    start = colon == std::string::npos ? path.size() + 1 : colon + 1;
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

uint16_t freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

bool accepting(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// A proxy process on a loopback port, stopped by the destructor.
class ProxyProcess {
 public:
  ProxyProcess(const std::vector<std::string>& argv, uint16_t port, const std::string& logPath) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = 0;
      ADD_FAILURE() << "cannot start " << argv[0];
      return;
    }
    EXPECT_TRUE(WaitUntil([&] { return accepting(port); })) << argv[0] << " did not listen on " << port;
  }
  ~ProxyProcess() {
    if (pid_ == 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = 0;
};

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    addrinfo* res = nullptr;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    ASSERT_EQ(getaddrinfo("velmora-sim", nullptr, &hints, &res), 0)
        << "velmora-sim does not resolve: run this test through with_sim_hostname.sh";
    freeaddrinfo(res);
    dir_ = std::filesystem::temp_directory_path() / ("velmora-proxy-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    std::filesystem::permissions(dir_, std::filesystem::perms::all);
    sim_.Start();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string simEndpoint(uint16_t port = 0) { return "velmora-sim:" + std::to_string(port != 0 ? port : sim_.Port()); }

  std::unique_ptr<Client> newClient(const std::string& proxy, std::map<std::string, std::string> env = {},
                                    const std::string& endpoint = "") {
    ClientOptions options;
    options.env = [env](const std::string& name) {
      auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    };
    return Client::NewClientWithOptions(endpoint.empty() ? simEndpoint() : endpoint, kKey,
                                        NewTLSConfig(false, sim_.CaFile()), "admin", proxy, options);
  }

  // tinyproxy on a free port; with credentials, Basic authentication is required.
  std::unique_ptr<ProxyProcess> startTinyproxy(uint16_t* port, const std::string& credentials = "") {
    std::string program = findProgram("tinyproxy");
    EXPECT_FALSE(program.empty()) << "tinyproxy is not installed (Debian package tinyproxy)";
    if (program.empty()) return nullptr;
    *port = freePort();
    std::string conf = (dir_ / "tinyproxy.conf").string();
    std::ofstream out(conf);
    out << "Port " << *port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
        << "ConnectPort " << sim_.Port() << "\nLogLevel Critical\nLogFile \"" << (dir_ / "tinyproxy.log").string()
        << "\"\n";
    if (!credentials.empty()) out << "BasicAuth " << credentials << "\n";
    out.close();
    return std::make_unique<ProxyProcess>(std::vector<std::string>{program, "-d", "-c", conf}, *port,
                                          (dir_ / "tinyproxy.out").string());
  }

  // microsocks on a free port; with a user, user/password authentication is required.
  std::unique_ptr<ProxyProcess> startMicrosocks(uint16_t* port, const std::string& user = "",
                                                const std::string& password = "") {
    std::string program = findProgram("microsocks");
    EXPECT_FALSE(program.empty()) << "microsocks is not installed (Debian package microsocks)";
    if (program.empty()) return nullptr;
    *port = freePort();
    std::vector<std::string> argv{program, "-i", "127.0.0.1", "-p", std::to_string(*port)};
    if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
    return std::make_unique<ProxyProcess>(argv, *port, (dir_ / "microsocks.out").string());
  }

  std::string ping(Client& client) {
    return ErrorOf([&] { EXPECT_EQ(client.Call(bg_, "core.ping", Json::array()), "\"pong\""); });
  }

  LogCapture logs_;
  sim::Appliance sim_;
  core::Context bg_;
  std::filesystem::path dir_;
};

TEST_F(ProxyTest, HttpConnectProxy) {
  uint16_t port = 0;
  auto proxy = startTinyproxy(&port);
  ASSERT_TRUE(proxy);
  const std::string at = "127.0.0.1:" + std::to_string(port);
  auto flag = newClient(at);
  EXPECT_EQ(ping(*flag), "no error");
  EXPECT_TRUE(logs_.Contains("Connecting to wss://" + simEndpoint() + "/api/current via proxy http://" + at + "..."));
  auto env = newClient("", {{"HTTPS_PROXY", "http://" + at}});
  EXPECT_EQ(ping(*env), "no error");
  EXPECT_EQ(sim_.ConnectionCount(), 2);
}

TEST_F(ProxyTest, HttpConnectProxyWithBasicCredentials) {
  uint16_t port = 0;
  auto proxy = startTinyproxy(&port, "velmora s3cret");
  ASSERT_TRUE(proxy);
  const std::string at = "127.0.0.1:" + std::to_string(port);
  auto good = newClient("http://velmora:s3cret@" + at);
  EXPECT_EQ(ping(*good), "no error");
  EXPECT_TRUE(logs_.Contains("via proxy http://redacted@" + at + "..."));

  auto wrong = newClient("http://velmora:wrong@" + at);
  EXPECT_EQ(ErrorOf([&] { wrong->Authenticate(bg_); }),
            "connection failed: proxy: CONNECT to " + simEndpoint() +
                " refused: 401 Unauthorized");  // tinyproxy's answer to wrong credentials
  auto none = newClient(at);
  EXPECT_EQ(ErrorOf([&] { none->Authenticate(bg_); }),
            "connection failed: proxy: CONNECT to " + simEndpoint() + " refused: 407 Proxy Authentication Required");
  EXPECT_FALSE(logs_.Contains("s3cret"));
  EXPECT_EQ(sim_.ConnectionCount(), 1);
}

TEST_F(ProxyTest, Socks5Proxy) {
  uint16_t port = 0;
  auto proxy = startMicrosocks(&port);
  ASSERT_TRUE(proxy);
  const std::string at = "127.0.0.1:" + std::to_string(port);
  auto socks5 = newClient("socks5://" + at);
  EXPECT_EQ(ping(*socks5), "no error");
  auto socks5h = newClient("", {{"ALL_PROXY", "socks5h://" + at}});
  EXPECT_EQ(ping(*socks5h), "no error");
  EXPECT_TRUE(
      logs_.Contains("Successfully connected to wss://" + simEndpoint() + "/api/current via proxy socks5h://" + at));
  EXPECT_EQ(sim_.ConnectionCount(), 2);
}

TEST_F(ProxyTest, Socks5ProxyWithUserAndPassword) {
  uint16_t port = 0;
  auto proxy = startMicrosocks(&port, "velmora", "s3cret");
  ASSERT_TRUE(proxy);
  const std::string at = "127.0.0.1:" + std::to_string(port);
  auto good = newClient("socks5h://velmora:s3cret@" + at);
  EXPECT_EQ(ping(*good), "no error");
  EXPECT_TRUE(logs_.Contains("via proxy socks5h://redacted@" + at + "..."));

  auto wrong = newClient("socks5://velmora:wrong@" + at);
  EXPECT_EQ(ErrorOf([&] { wrong->Authenticate(bg_); }),
            "connection failed: proxy: SOCKS5 proxy at " + at + " rejected the user name and password");
  auto none = newClient("socks5://" + at);
  EXPECT_EQ(ErrorOf([&] { none->Authenticate(bg_); }),
            "connection failed: proxy: SOCKS5 proxy at " + at + " accepts none of the offered authentication methods");
  EXPECT_FALSE(logs_.Contains("s3cret"));
}

TEST_F(ProxyTest, Socks5ReplyFailureIsExplained) {
  uint16_t port = 0;
  auto proxy = startMicrosocks(&port);
  ASSERT_TRUE(proxy);
  const std::string at = "127.0.0.1:" + std::to_string(port);
  uint16_t closed = freePort();
  auto client = newClient("socks5h://" + at, {}, simEndpoint(closed));
  EXPECT_EQ(ErrorOf([&] { client->Authenticate(bg_); }),
            "connection failed: connecting via proxy socks5h://" + at +
                " from --proxy: the proxy is reachable but "
                "could not connect to the Velmora host " +
                simEndpoint(closed) +
                " through it. Check the Velmora host "
                "address and port, that the Velmora system is up, and that the proxy's network (for example a VPN) can "
                "route to it (SOCKS5 proxy reply: connection refused)");
}

TEST_F(ProxyTest, NoProxyNamesTheApplianceSoItIsReachedDirectly) {
  auto client = newClient("http://127.0.0.1:1", {{"NO_PROXY", "velmora-sim"}});
  EXPECT_EQ(ping(*client), "no error");
  EXPECT_TRUE(logs_.Contains("Connecting to wss://" + simEndpoint() + "/api/current..."));
}

}  // namespace
}  // namespace velmora
