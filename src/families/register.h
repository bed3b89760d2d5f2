// The program's tool catalogue put together: every tool family registered
// into one registry in the catalogue's fixed order, the framework's safety
// additions applied, and the registrations checked against the catalogue.
// Start-up calls it once, before serving.
#pragma once

#include <memory>

#include "tools/registry.h"

namespace families {

// The registry of the server. client and manager must outlive it. Throws
// std::logic_error (a fault) when the registrations and the catalogue
// disagree.
std::unique_ptr<tools::Registry> NewRegistry(velmora::Client* client, tasks::Manager* manager);

// Registers every built family into registry in the fixed order.
void registerTools(tools::Registry& registry);

}  // namespace families
