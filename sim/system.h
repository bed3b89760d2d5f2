// The system area of the simulated appliance: alerts of every level (some
// dismissed, one hidden from alert.list as a NEVER policy hides it), the
// update trains with one update on offer and
// the update machinery's status, finished and running jobs of several
// methods, and the reboot. update.download and update.run start jobs, and
// update.status follows the download job; system.reboot takes the appliance
// away (closed connections, refused handshakes, then refused logins) and
// brings it back after a while. Each table and record locks itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "table.h"

namespace sim {

class Appliance;

// One JSON value behind a mutex of its own.
class Record {
 public:
  explicit Record(core::Json value) : value_(std::move(value)) {}
  core::Json Get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void Set(core::Json value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mu_;  // guards value_
  core::Json value_;
};

struct System {
  System();  // the default state (jobs are added by InstallSystem)

  JsonTable alerts;             // by "uuid"; a row with "hidden": true is left out of alert.list
  JsonTable availableVersions;  // update.available_versions, by "train"
  Record updateStatus;          // update.status, before the download job is folded in
  Record downloadJob;           // the id of the last update.download job, or null
  std::vector<int64_t> jobs;    // the default jobs InstallSystem added (written once, before serving)

  // The reboot. Down for rebootDowntime, then logins are refused for
  // loginGrace, then the appliance serves again; both may be changed before
  // system.reboot is called. EndReboot brings the appliance back at once.
  std::chrono::milliseconds rebootDowntime{20000};
  std::chrono::milliseconds loginGrace{3000};
  void EndReboot(Appliance& appliance);
  bool Rebooting() const;

  // Used by the area's handlers.
  uint64_t BeginReboot();  // a new reboot generation
  // Whether generation is still the reboot in progress.
  bool Current(uint64_t generation) const;
  void SetPhase(uint64_t generation, bool down);

 private:
  mutable std::mutex rebootMu_;  // guards generation_ and down_
  uint64_t generation_ = 0;
  bool down_ = false;
};

// Installs the system methods and the default jobs on appliance and returns
// the state they share.
std::shared_ptr<System> InstallSystem(Appliance& appliance);

}  // namespace sim
