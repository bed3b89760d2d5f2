// The reporting area of the simulated appliance: reporting.graphs lists the
// graphs (CPU and its temperature, memory, load, uptime, ARC, one series per
// network interface, disk and UPS voltage line, the UPS graphs),
// reporting.get_data answers each asked-for graph with a generated history
// over the unit's window ending now (hundreds of rows, with a stretch of
// null rows, zero-filled rows and lone null cells), or with the graph a test
// set in its place, and core.get_methods describes get_data's parameters
// with the name enum of every graph it serves. The interface graphs follow
// the network area's table, the disk and UPS voltage graphs the tables
// here. Each table locks itself.
#pragma once

#include <memory>
#include <string>

#include "network.h"
#include "table.h"

namespace sim {

class Appliance;

// A graph served instead of the generated one.
struct Graph {
  std::string name;        // "cpu", "interface", ...
  std::string identifier;  // "igb0", ...; "" stands for a null identifier
  core::Json data;         // the graph object as reporting.get_data returns it
};

struct Reporting {
  explicit Reporting(std::shared_ptr<const Network> network);

  Table<Graph> graphs;  // by [name, identifier]
  // The identifiers of the disk and disktemp graphs ("ada0 | Type: HDD |
  // ..."; three disks) and of the upsvoltage graph (battery, input, output).
  Table<std::string> disks;
  Table<std::string> upsLines;
  const std::shared_ptr<const Network> network;
};

// Installs the reporting methods on appliance and returns the state they
// share; the interface graphs are those of network's interfaces.
std::shared_ptr<Reporting> InstallReporting(Appliance& appliance, std::shared_ptr<const Network> network);

}  // namespace sim
