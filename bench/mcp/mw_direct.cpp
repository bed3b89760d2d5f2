// The middleware floor of the stdio benchmark: a minimal client on Beast
// that logs in to the simulated appliance over TLS WebSocket and makes the
// same middleware calls a tool makes, each reply parsed once with simdjson.
// The driver sends one job a line on stdin:
//   {"calls":[{"method":"pool.query","params":[...]},...],"n":100}
// and gets back one line: {"ms":[<one round of calls>...],"cpuUs":<total>,"bytes":<last reply size>}.
// usage: mw_direct --url wss://127.0.0.1:PORT/api/current --ca CA --key-file FILE [--user admin]
#include <simdjson.h>
#include <sys/resource.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

double cpuUs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

class Conn {
 public:
  Conn(const std::string& host, const std::string& port, const std::string& path, const std::string& ca)
      : tls_(asio::ssl::context::tls_client), ws_(ioc_, tls_) {
    tls_.load_verify_file(ca);
    tls_.set_verify_mode(asio::ssl::verify_peer);
    tcp::resolver resolver(ioc_);
    asio::connect(beast::get_lowest_layer(ws_), resolver.resolve(host, port));
    beast::get_lowest_layer(ws_).set_option(tcp::no_delay(true));
    SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), "localhost");
    ws_.next_layer().set_verify_callback(asio::ssl::host_name_verification("localhost"));
    ws_.next_layer().handshake(asio::ssl::stream_base::client);
    ws_.read_message_max(16 << 20);
    ws_.handshake(host + ":" + port, path);
  }

  // One call; returns the reply's size. Throws when the reply is no result.
  size_t call(const std::string& method, const nlohmann::json& params) {
    const uint64_t id = ++id_;
    const std::string frame =
        nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump();
    ws_.text(true);
    ws_.write(asio::buffer(frame));
    buf_.clear();
    ws_.read(buf_);
    const auto data = buf_.cdata();
    simdjson::dom::element doc;
    if (auto err = parser_.parse(static_cast<const char*>(data.data()), data.size()).get(doc)) {
      throw std::runtime_error(std::string("bad reply: ") + simdjson::error_message(err));
    }
    uint64_t got = 0;
    if (doc["id"].get(got) || got != id) throw std::runtime_error("reply id mismatch");
    simdjson::dom::element result;
    if (doc["result"].get(result)) throw std::runtime_error("error reply to " + method);
    return data.size();
  }

 private:
  asio::io_context ioc_;
  asio::ssl::context tls_;
  ws::stream<beast::ssl_stream<tcp::socket>> ws_;
  beast::flat_buffer buf_;
  simdjson::dom::parser parser_;
  uint64_t id_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string url, ca, keyFile, user = "admin";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--url")
      url = argv[i + 1];
    else if (a == "--ca")
      ca = argv[i + 1];
    else if (a == "--key-file")
      keyFile = argv[i + 1];
    else if (a == "--user")
      user = argv[i + 1];
  }
  // wss://HOST:PORT/PATH
  const std::string rest = url.substr(url.find("://") + 3);
  const std::string hostPort = rest.substr(0, rest.find('/'));
  const std::string path = rest.substr(hostPort.size());
  const std::string host = hostPort.substr(0, hostPort.rfind(':'));
  const std::string port = hostPort.substr(hostPort.rfind(':') + 1);
  std::ifstream kf(keyFile);
  std::string key;
  std::getline(kf, key);
  try {
    Conn conn(host, port, path, ca);
    conn.call("auth.login_ex",
              nlohmann::json::array({{{"mechanism", "API_KEY_PLAIN"}, {"username", user}, {"api_key", key}}}));
    std::string line;
    while (std::getline(std::cin, line)) {
      const nlohmann::json job = nlohmann::json::parse(line);
      const int n = job.at("n").get<int>();
      nlohmann::json ms = nlohmann::json::array();
      size_t bytes = 0;
      const double cpu0 = cpuUs();
      for (int i = 0; i < n; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        for (const auto& c : job.at("calls")) bytes = conn.call(c.at("method").get<std::string>(), c.at("params"));
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      }
      std::cout << nlohmann::json{{"ms", ms}, {"cpuUs", cpuUs() - cpu0}, {"bytes", bytes}}.dump() << std::endl;
    }
  } catch (const std::exception& e) {
    std::cerr << "mw_direct: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
