/*
 * Builds two default interface rows, keeps them in a table keyed by name and answers
 * interface.query from that table.
 */
#include "network.h"

#include "appliance.h"

namespace sim {
namespace {

using core::Json;

Json defaultInterfaces() {
  return Json::array({{{"id", "igb0"},
                       {"name", "igb0"},
                       {"type", "PHYSICAL"},
                       {"state", {{"name", "igb0"}, {"link_state", "LINK_STATE_UP"}, {"link_speed", 1000}}}},
                      {{"id", "igb1"},
                       {"name", "igb1"},
                       {"type", "PHYSICAL"},
                       {"state", {{"name", "igb1"}, {"link_state", "LINK_STATE_DOWN"}, {"link_speed", nullptr}}}}});
}

}  // namespace

Network::Network() : interfaces("name", defaultInterfaces()) {}

std::shared_ptr<Network> InstallNetwork(Appliance& appliance) {
  auto n = std::make_shared<Network>();
  // The handler holds its own shared_ptr, so the table lives as long as the handler, even when the
  // caller drops the returned pointer.
  appliance.SetHandler("interface.query", [n](const Json& params, uint64_t) { return n->interfaces.Query(params); });
  return n;
}

}  // namespace sim
