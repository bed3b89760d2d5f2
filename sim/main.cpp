// velmora-sim: runs the simulated appliance on 127.0.0.1 for demos and manual
// tests. Prints "port <n>", "ca <path>" and "url <url>", one line each, and
// serves until standard input closes or SIGTERM/SIGINT arrives.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "sim/appliance.h"

// Returns 1 when the key file cannot be read or the appliance throws, and 0 after a stop by signal
// or end of input.
int main(int argc, char** argv) {
  sim::Options options;
  std::string keyFile;
  CLI::App app{"Simulated Velmora appliance (TLS WebSocket JSON-RPC at /api/current)"};
  app.add_option("--port", options.port, "Port on 127.0.0.1 (0 = any free port)");
  app.add_option("--user", options.user, "User name accepted by auth.login_ex")->capture_default_str();
  auto* keyOption = app.add_option("--api-key", options.apiKey, "API key accepted by auth.login_ex");
  app.add_option("--api-key-file", keyFile, "File holding the API key (one trailing line end is removed)")
      ->excludes(keyOption);
  app.add_option("--version", options.version, "Middleware release reported by system.info")->capture_default_str();
  app.add_option("--fixtures", options.fixtureDir, "Folder of extra fixture files (*.json)");
  CLI11_PARSE(app, argc, argv);

  if (!keyFile.empty()) {
    std::ifstream in(keyFile);
    std::stringstream text;
    text << in.rdbuf();
    // A failed open leaves its mark on in. An empty file marks only text, so it passes this test.
    if (!in) {
      std::cerr << "velmora-sim: cannot read " << keyFile << "\n";
      return 1;
    }
    options.apiKey = text.str();
    // The order matters: "abc\r\n" loses "\n" first and then "\r". Just one line end goes, so
    // "abc\n\n" keeps a "\n".
    if (options.apiKey.ends_with("\n")) options.apiKey.pop_back();
    if (options.apiKey.ends_with("\r")) options.apiKey.pop_back();
  }

  // Every thread inherits the blocked set, so the signals reach sigwait only.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // Must come before any thread is created, because a thread copies its creator's mask when it
  // starts.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  try {
    sim::Appliance appliance(options);
    appliance.Start();
    // The flush hands the lines over at once to a program that reads them through a pipe, where
    // output is otherwise buffered.
    std::cout << "port " << appliance.Port() << "\n"
              << "ca " << appliance.CaFile() << "\n"
              << "url " << appliance.Url() << "\n"
              << std::flush;

    // Turns the end of input into SIGTERM, so both ways to stop meet at sigwait. It is detached
    // because getline may still be blocked when a signal ends main, and it captures no local of
    // main.
    std::thread([] {
      std::string line;
      while (std::getline(std::cin, line)) {
      }
      kill(getpid(), SIGTERM);
    }).detach();

    int sig = 0;
    sigwait(&stopSignals, &sig);
    appliance.Stop();
  } catch (const std::exception& e) {
    std::cerr << "velmora-sim: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
