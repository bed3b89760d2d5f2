/*
 * Keeps a table of boot environments, filled with four default rows, and serves the calls that
 * query and destroy them. Both handlers share the table through one pointer. Queries go straight
 * to it, while a destroy checks and removes its row within a single Change call.
 */
#include "boot.h"

#include <string>

#include "appliance.h"
#include "values.h"

namespace sim {
namespace {

using core::Json;

// The dataset name follows from the id, and the size appears both as a byte count and as text made
// from that same count, so the two cannot disagree.
Json bootRow(std::string id, int64_t createdMs, int64_t used, bool active, bool activated, bool keep) {
  return {{"id", id},
          {"dataset", "boot-pool/ROOT/" + id},
          {"active", active},
          {"activated", activated},
          {"created", DateMs(createdMs)},
          {"used_bytes", used},
          {"used", HumanSize(used)},
          {"keep", keep},
          {"can_activate", true}};
}

Json defaultEnvironments() {
  // Read once, so the ages of the rows relate exactly: the pre-upgrade row is one day older than
  // 25.04.2.
  const int64_t now = NowMs();
  return Json::array({bootRow("25.10.1", now - 10 * kDayMs, 3 * kGiB + 400 * 1024 * 1024, true, true, false),
                      bootRow("25.10.0", now - 60 * kDayMs, 2 * kGiB + 900 * 1024 * 1024, false, false, true),
                      bootRow("25.04.2", now - 150 * kDayMs, 2 * kGiB + 500 * 1024 * 1024, false, false, false),
                      bootRow("25.04.2-pre-upgrade", now - 151 * kDayMs, 128 * 1024 * 1024, false, false, false)});
}

Json destroyEnvironment(Boot& b, const Json& params) {
  const Json arg = FirstParam(params);
  // A missing id becomes null, which equals none of the string ids, so the call ends in ENOENT.
  const Json id = arg.is_object() ? arg.value("id", Json()) : Json();
  // The checks and the removal under one lock, so that the row removed is
  // the row checked.
  const bool found = b.environments.Change([&](Json& rows) {
    for (auto it = rows.begin(); it != rows.end(); ++it) {
      if ((*it)["id"] != id) continue;
      if ((*it)["active"] == true || (*it)["activated"] == true) {
        Fail("EINVAL", "Deleting the active or activated boot environment is not allowed", 22);
      }
      if ((*it)["keep"] == true) Fail("EINVAL", "Boot environment is protected (keep)", 22);
      // Erasing invalidates the iterator, so the function returns at once instead of continuing
      // the loop.
      rows.erase(it);
      return true;
    }
    return false;
  });
  if (!found) Fail("ENOENT", "Boot environment " + id.dump() + " not found", 2);
  return true;
}

}  // namespace

Boot::Boot() : environments("id", defaultEnvironments()) {}

std::shared_ptr<Boot> InstallBoot(Appliance& appliance) {
  auto b = std::make_shared<Boot>();
  appliance.SetHandler("boot.environment.query",
                       [b](const Json& params, uint64_t) { return b->environments.Query(params); });
  appliance.SetHandler("boot.environment.destroy",
                       [b](const Json& params, uint64_t) { return destroyEnvironment(*b, params); });
  return b;
}

}  // namespace sim
