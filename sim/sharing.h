// The sharing area of the simulated appliance: SMB shares (read-write,
// read-only, guest, audited), NFS exports, certificates and the one
// directory service, answered by sharing.smb.*, sharing.nfs.*,
// certificate.query and directoryservices.*. sharing.*.create adds a row the
// next query shows; directoryservices.cache_refresh starts a job when the
// service is enabled, directoryservices.leave one that leaves the domain,
// directoryservices.update one that stores the new settings. The directory
// service is one of the presets below, each with its stored secrets in
// nested places. Tables and the service lock themselves.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/core/json.h"
#include "table.h"

namespace sim {

class Appliance;

// What directoryservices.status and directoryservices.config answer.
struct DirectoryService {
  core::Json status;  // {type, status, status_msg}
  core::Json config;  // the stored configuration, secrets included
};

// The presets. Each holds its secrets in the credential, the ID maps and,
// for Active Directory, a trusted domain; LDAP also in a top-level bindpw.
DirectoryService ActiveDirectoryJoined();
DirectoryService ActiveDirectoryFaulted();
DirectoryService LdapWithBindCredentials();
DirectoryService IpaJoined();
DirectoryService NoDirectoryService();
// Every secret that some preset stores, for tests that prove none leaks.
const std::vector<std::string>& PlantedDirectorySecrets();

class DirectoryServiceState {
 public:
  explicit DirectoryServiceState(DirectoryService initial) : current_(std::move(initial)) {}
  DirectoryService Current() const {
    std::lock_guard lock(mu_);
    return current_;
  }
  void Use(DirectoryService service) {
    std::lock_guard lock(mu_);
    current_ = std::move(service);
  }
  // Changes the service in place, under the lock; change may throw, and
  // then nothing is changed.
  template <class F>
  void Change(F change) {
    std::lock_guard lock(mu_);
    DirectoryService next = current_;
    change(next);
    current_ = std::move(next);
  }

 private:
  mutable std::mutex mu_;  // guards current_
  DirectoryService current_;
};

struct Sharing {
  Sharing();  // the default state: Active Directory joined and healthy

  JsonTable smbShares;     // by "id"
  JsonTable nfsShares;     // by "id"
  JsonTable certificates;  // by "id"
  DirectoryServiceState directory;
};

// Installs the sharing methods on appliance and returns the state they share.
std::shared_ptr<Sharing> InstallSharing(Appliance& appliance);

}  // namespace sim
