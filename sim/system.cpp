/*
 * Fills the alert, update and job state with default data timed relative to the present, then
 * answers the alert, update and reboot methods from it. The handlers share one System, and each
 * reads or changes its tables and records under their own locks. update.download and update.run
 * check the offered version before they add a scripted job; the download's id is remembered so
 * that update.status can look up its progress. A reboot is a chain of timed callbacks that carry a
 * generation number, and raising that number is what cancels the callbacks still pending.
 */
#include "system.h"

#include <string>

#include "appliance.h"
#include "values.h"

namespace sim {
namespace {

using core::Json;
using std::chrono::milliseconds;

constexpr int64_t kHourMs = 3600LL * 1000;

// The uuid serves as both "uuid" and "id", and "last_occurrence" is one hour after atMs. An alert
// placed 2 hours back therefore last occurred 1 hour ago; atMs must be at least an hour in the
// past to keep that time out of the future.
Json alert(std::string uuid, std::string klass, std::string level, std::string text, Json args, int64_t atMs,
           bool dismissed, bool oneShot = false) {
  const std::string formatted = text;
  return {{"uuid", uuid},
          {"id", uuid},
          {"source", ""},
          {"klass", klass},
          {"args", args},
          {"node", "A"},
          // The middleware's deduplication key: the class and its arguments.
          {"key", Json::array({klass, args}).dump()},
          {"datetime", DateMs(atMs)},
          {"last_occurrence", DateMs(atMs + kHourMs)},
          {"dismissed", dismissed},
          {"mail", nullptr},
          {"text", text},
          {"level", level},
          {"formatted", formatted},
          {"one_shot", oneShot}};
}

Json defaultAlerts() {
  const int64_t now = NowMs();
  Json hidden = alert("f3a9c2d4-6b1e-4f7a-9c0d-2e5b8a1f4c73", "SMARTTestFailed", "WARNING",
                      "SMART test on nvd0 reported a recoverable error.", {{"disk", "nvd0"}}, now - 5 * kDayMs, false);
  // Set on the finished row because alert() has no parameter for it. Only listAlerts looks at it:
  // dismiss and restore still find the row by its uuid.
  hidden["hidden"] = true;
  return Json::array(
      {alert("0c6f4a52-3d1b-4e8e-a7f2-91b5d0c3e6a8", "ZpoolCapacityCritical", "CRITICAL",
             "Space usage for pool \"backup\" is 87%. Optimal pool performance requires used space remain below 80%.",
             {{"volume", "backup"}, {"capacity", 87}}, now - 2 * kHourMs, false),
       alert("5e2b7d91-8a4c-4f0b-b6e3-0d9a1c7f2b54", "VolumeStatus", "CRITICAL",
             "Pool backup state is DEGRADED: One or more devices has experienced an unrecoverable error.",
             {{"volume", "backup"}, {"state", "DEGRADED"}}, now - 6 * kHourMs, false),
       alert("9b1d3f7e-2c5a-4d8b-8e0f-6a4c2b9d1e37", "UPSOnBattery", "ALERT", "UPS ups01 is on battery power.",
             {{"ups", "ups01"}}, now - 30 * kDayMs, true, true),
       alert("2a8e6c14-7f3b-4b9d-a1c5-e8d0f4b2a693", "KernelOops", "EMERGENCY",
             "The kernel reported an oops on CPU 3; a reboot is advised.", {{"cpu", 3}}, now - 12 * kDayMs, true),
       alert("7d4c1a9e-5b2f-4e6a-9d3b-c1f8e0a7b245", "ReplicationFailed", "ERROR",
             "Replication \"tank to offsite\" failed: connection refused.", {{"id", 3}, {"name", "tank to offsite"}},
             now - 26 * kHourMs, false),
       alert("c8f2e5b3-1a9d-4c7e-b0a6-3d5f7e9c1b82", "CertificateExpiring", "WARNING",
             "Certificate \"nas01-web\" expires in 14 days.", {{"name", "nas01-web"}, {"days", 14}}, now - 3 * kDayMs,
             false),
       alert("e1b7a3d9-4f6c-4a2e-8b5d-9c0e2f4a6b18", "UpdateAvailable", "NOTICE",
             "An update (25.10.2) is available in train Velmora-25.10.", {{"version", "25.10.2"}}, now - kDayMs, false),
       alert("4f9e2c6a-8d1b-4b3f-a5e7-0c2d4f6a8e91", "ScrubFinished", "INFO", "Scrub of pool \"tank\" finished.",
             {{"pool", "tank"}}, now - 3 * kDayMs, true, true),
       hidden});
}

// The checksum is a fixed text that does not depend on version or size.
Json manifest(const std::string& version, int64_t size) {
  return {{"filename", "Velmora-" + version + ".update"},
          {"version", version},
          {"size", size},
          {"checksum", "sha256:4e1f0c9a7b3d52e8f6a1c0d9b7e3f5a2c4d6e8f0a1b3c5d7e9f1a3b5c7d9e1f3"}};
}

// This object is used both as the "version" member of a train row and as "new_version" in the
// update status. The version string thus sits one level down in a train row, at
// row["version"]["version"].
Json offeredVersion(const std::string& train, const std::string& version, int64_t size, const std::string& notes) {
  return {{"train", train},
          {"version", version},
          {"manifest", manifest(version, size)},
          {"release_notes", notes},
          {"release_notes_url", "https://updates.velmora.example/" + train + "/" + version + "/notes"}};
}

Json defaultAvailableVersions() {
  Json stable = offeredVersion("Velmora-25.10", "25.10.2", 1523490816,
                               "Fixes SMB durable handles after failover; ZFS 2.3.4; security fixes for OpenSSH.");
  Json beta = offeredVersion("Velmora-26.04-BETA", "26.04-BETA.1", 1689255936,
                             "Preview of the 26.04 release: new application catalog, NVMe-oF targets.");
  return Json::array({{{"train", "Velmora-25.10"}, {"version", stable}, {"matches_profile", true}},
                      {{"train", "Velmora-26.04-BETA"}, {"version", beta}, {"matches_profile", false}}});
}

// The offer must name a version that its train lists too if a client is to pass it back to
// update.download: here both say 25.10.2 and 1523490816 bytes.
Json defaultUpdateStatus() {
  return {{"code", "NORMAL"},
          {"error", nullptr},
          {"status",
           {{"current_version", {{"train", "Velmora-25.10"}, {"version", "25.10.1"}}},
            {"new_version", offeredVersion("Velmora-25.10", "25.10.2", 1523490816, "Fixes and security updates.")}}},
          {"update_download_progress", nullptr}};
}

// update.status with the download job folded in: its progress while it
// runs, 100 % once it has succeeded.
Json updateStatus(const System& s, const Appliance& appliance) {
  // Get returns a copy, so the progress added below goes into this reply only and is worked out
  // anew for each query.
  Json status = s.updateStatus.Get();
  const Json download = s.downloadJob.Get();
  // downloadJob stays null until startDownload has run, and the stored status is then returned as
  // it is.
  if (!download.is_object() || !status.is_object()) return status;
  const std::optional<Json> job = appliance.JobObject(download.value("id", int64_t{0}));
  if (!job) return status;
  const std::string state = job->value("state", "");
  // A failed or aborted download shows no progress of its own: the reply keeps the stored value,
  // null by default.
  if (state == "FAILED" || state == "ABORTED") return status;
  double percent = 0;
  if (const Json& p = (*job)["progress"]; p.is_object() && p["percent"].is_number()) percent = p["percent"];
  // The last running step of the download script is 85, so success sets 100 here whatever progress
  // the job object carries.
  if (state == "SUCCESS") percent = 100;
  status["update_download_progress"] = {{"percent", percent}, {"version", download["version"]}};
  return status;
}

// The version that update.download fetches: the requested one, which a
// train must offer, or the one update.status offers.
std::string downloadVersion(const System& s, const Json& params) {
  // Two or more parameters name a train and a version; with fewer, the version on offer is taken.
  // A null train does not select the offer: a value that is not a string becomes an empty one and
  // is looked up like any other.
  if (params.is_array() && params.size() >= 2) {
    const std::string train = params[0].is_string() ? params[0].get<std::string>() : "";
    const std::string version = params[1].is_string() ? params[1].get<std::string>() : "";
    const std::optional<Json> row = s.availableVersions.Get(train);
    // The code after each Fail relies on it not returning: row is dereferenced next.
    if (!row) Fail("ENOENT", "Update train " + train + " not found", 2);
    // The match is exact and within the one train: asking for 25.10.1 in the train that offers
    // 25.10.2 ends in ENOENT.
    if ((*row)["version"].value("version", "") != version) {
      Fail("ENOENT", "Version " + version + " is not available in train " + train, 2);
    }
    return version;
  }
  const Json status = s.updateStatus.Get();
  const Json next = status.is_object() && status["status"].is_object() ? status["status"]["new_version"] : Json();
  if (!next.is_object() || !next["version"].is_string()) Fail("EINVAL", "No update is available", 22);
  return next["version"].get<std::string>();
}

Json startDownload(System& s, Appliance& appliance, const Json& params) {
  // Resolved first, so that a refused request adds no job and leaves the download that
  // update.status follows unchanged.
  const std::string version = downloadVersion(s, params);
  const int64_t id = appliance.AddJob(Script("update.download", params,
                                             {Running(0, "Downloading update"), Running(40, "Downloading update"),
                                              Running(85, "Verifying update"), Succeeded(true)}));
  // Can only follow AddJob, which yields the id. A second download replaces the first here, and
  // update.status then follows the newer job alone.
  s.downloadJob.Set({{"id", id}, {"version", version}});
  return id;
}

// Needs a status whose code is not ERROR and which offers a version; it does not ask for an
// earlier download. The job leaves updateStatus alone, so the same version is still on offer
// afterwards.
Json startUpdate(const System& s, Appliance& appliance, const Json& params) {
  const Json status = s.updateStatus.Get();
  if (status.is_object() && status.value("code", "") == "ERROR") {
    Fail("EFAULT", "Update machinery reports an error; see update.status", 14);
  }
  const Json next = status.is_object() && status["status"].is_object() ? status["status"]["new_version"] : Json();
  if (!next.is_object()) Fail("EINVAL", "No update is available", 22);
  return appliance.AddJob(Script("update.run", params,
                                 {Running(5, "Verifying update"), Running(60, "Installing update"),
                                  Running(95, "Updating boot environment"), Succeeded(nullptr)}));
}

// Serves alert.dismiss and alert.restore, which differ only in the flag. Setting the value a row
// already has succeeds as well; only an unknown uuid fails.
Json dismiss(System& s, const Json& params, bool dismissed) {
  const Json uuid = FirstParam(params);
  if (!s.alerts.Update(uuid, [&](Json& row) { row["dismissed"] = dismissed; })) {
    Fail("ENOENT", "Alert " + uuid.dump() + " not found", 2);
  }
  return nullptr;
}

Json listAlerts(const System& s) {
  Json out = Json::array();
  // Works on a copy of the table, so the lock is not held while filtering. Dismissed alerts stay
  // in the list, and a row without a "hidden" member counts as visible.
  for (Json row : s.alerts.Snapshot()) {
    if (row.value("hidden", false)) continue;
    out.push_back(std::move(row));
  }
  return out;
}

// The phases of one reboot, each a no-op once a later reboot or EndReboot
// has taken over: down (handshakes refused), back with logins refused, up.
void scheduleReboot(const std::shared_ptr<System>& s, Appliance& appliance, milliseconds delay) {
  // Taking a new generation turns the callbacks of an earlier reboot into no-ops. The callbacks
  // hold s by shared pointer but appliance by reference, so the appliance must outlive them.
  const uint64_t gen = s->BeginReboot();
  auto goDown = [s, &appliance, gen](bool replyPending) {
    if (!s->Current(gen)) return;
    s->SetPhase(gen, true);
    appliance.SetHandshakeStatus(503);
    if (replyPending) {
      // The reboot's own reply goes out first; the next request finds its
      // connection gone, and a moment later every connection ends.
      appliance.DropConnectionAfter(1);
      appliance.After(milliseconds(200), [s, &appliance, gen] {
        // Checked again because EndReboot or a new reboot may come within the 200 ms; the
        // connections open by then must not be closed by this one.
        if (!s->Current(gen)) return;
        appliance.DropConnectionAfter(0);
        appliance.CloseAllConnections();
      });
    } else {
      // This branch runs from a timer at least one second after the call, so there is no reply to
      // wait for.
      appliance.CloseAllConnections();
    }
  };
  // Without a delay goDown runs inside the system.reboot handler, before its reply has been
  // returned, hence the true.
  if (delay.count() == 0) {
    goDown(true);
  } else {
    appliance.After(delay, [goDown] { goDown(false); });
  }
  // Both later phases are timed from the call, not from each other. With the default times and a
  // delay of 5 s, the appliance goes down at 5 s, takes handshakes again at 25 s and logins at 28
  // s.
  appliance.After(delay + s->rebootDowntime, [s, &appliance, gen] {
    if (!s->Current(gen)) return;
    appliance.SetHandshakeStatus(0);
    appliance.SetRefuseLogin(true);  // the middleware is still starting
  });
  appliance.After(delay + s->rebootDowntime + s->loginGrace, [s, &appliance, gen] {
    if (!s->Current(gen)) return;
    appliance.SetRefuseLogin(false);
    // The phase ends last, so Rebooting() stays true through the login grace as well.
    s->SetPhase(gen, false);
  });
}

// Only the options object in the second parameter is read, and its delay is in whole seconds. A
// missing or null delay means 0; -1, 1.5 or "5" is refused before any reboot begins.
Json reboot(const std::shared_ptr<System>& s, Appliance& appliance, const Json& params) {
  int64_t delay = 0;
  if (params.is_array() && params.size() > 1 && params[1].is_object()) {
    const Json& d = params[1].value("delay", Json());
    if (!d.is_null() && (!d.is_number_integer() || d.get<int64_t>() < 0)) {
      Fail("EINVAL", "system_reboot.options.delay: Input should be a valid integer", 22);
    }
    if (d.is_number_integer()) delay = d.get<int64_t>();
  }
  scheduleReboot(s, appliance, std::chrono::seconds(delay));
  return nullptr;
}

// The jobs the appliance has run lately: several methods in every state,
// some with large arguments and results and long error texts.
std::vector<int64_t> addDefaultJobs(Appliance& appliance) {
  const int64_t now = NowMs();
  Json snapshots = Json::array();
  // The suffix keeps the 240 names distinct while the day wraps after 28: i = 0 gives 1_1000, i =
  // 28 gives 1_1028 and i = 239 gives 16_1239.
  for (int i = 0; i < 240; ++i)
    snapshots.push_back("tank/media@auto-2026-12-" + std::to_string(i % 28 + 1) + "_" + std::to_string(1000 + i));
  Json appConfig = Json::object();
  for (int i = 0; i < 120; ++i)
    appConfig["env_" + std::to_string(i)] = std::string(40, static_cast<char>('a' + i % 26));
  const std::string traceback = [] {
    std::string t = "Traceback (most recent call last):\n";
    for (int i = 0; i < 40; ++i) {
      t += "  File \"/usr/lib/python3/dist-packages/middlewared/plugins/apps/crud.py\", line " +
           std::to_string(100 + i) + ", in do_update\n    await self.middleware.call('app.compose_action')\n";
    }
    return t + "CallError: [EFAULT] Failed to pull image: registry login failed (password=hunter2-sim)";
  }();
  // Gives a one-step script a past start and a matching finish time. The replication job below
  // starts 30 hours back and takes 5400000 ms, or 90 minutes, so it finished 28.5 hours ago.
  auto finished = [&](JobScript script, int64_t startedMs, int64_t tookMs) {
    script.timeStartedMs = startedMs;
    script.extra = {{"time_finished", DateMs(startedMs + tookMs)}};
    return appliance.AddJob(std::move(script));
  };
  // The jobs are added from the oldest start to the newest, and the ids are returned in that
  // order.
  std::vector<int64_t> ids;
  ids.push_back(finished(Script("update.download", Json::array(), {Succeeded(true)}), now - 20 * kDayMs, 240000));
  ids.push_back(finished(Script("pool.snapshottask.run", {2}, {Succeeded(nullptr)}), now - 2 * kDayMs, 4000));
  ids.push_back(finished(
      Script("replication.run", {3}, {Succeeded({{"transferred_snapshots", snapshots}, {"bytes", 48318382080LL}})}),
      now - 30 * kHourMs, 5400000));
  ids.push_back(finished(Script("app.upgrade", {"nextcloud", {{"app_version", "31.0.2"}}},
                                {Succeeded({{"name", "nextcloud"},
                                            {"state", "RUNNING"},
                                            {"version", "31.0.2"},
                                            {"upgrade_available", false},
                                            {"config", appConfig}})}),
                         now - 26 * kHourMs, 180000));
  ids.push_back(finished(Script("app.update", {"immich", {"values", {{"env", appConfig}}}},
                                {Failed("[EFAULT] Failed to pull image: registry login failed", traceback)}),
                         now - 20 * kHourMs, 95000));
  ids.push_back(finished(Script("cloudsync.sync", {1}, {Aborted("Aborted by user")}), now - 8 * kHourMs, 600000));
  // The script has no closing step after Running, so nothing in it ends the job; the waiting job
  // below is built the same way.
  JobScript running = Script("replication.run", {4, {{"properties", snapshots}}},
                             {Running(35, "Sending tank/media@auto-2026-12-31_1200")});
  running.timeStartedMs = now - 20 * 60 * 1000;
  ids.push_back(appliance.AddJob(std::move(running)));
  JobScript waiting = Script("pool.snapshottask.run", {5}, {Waiting()});
  waiting.timeStartedMs = now - 60 * 1000;
  ids.push_back(appliance.AddJob(std::move(waiting)));
  return ids;
}

}  // namespace

// The null downloadJob stands for "no download yet", which updateStatus tests for.
System::System()
    : alerts("uuid", defaultAlerts()),
      availableVersions("train", defaultAvailableVersions()),
      updateStatus(defaultUpdateStatus()),
      downloadJob(nullptr) {}

// Leaves down_ as it is: a reboot begun while another has the appliance down keeps Rebooting()
// true, and only the newer one's callbacks bring the appliance back.
uint64_t System::BeginReboot() {
  std::lock_guard lock(rebootMu_);
  return ++generation_;
}

bool System::Current(uint64_t generation) const {
  std::lock_guard lock(rebootMu_);
  return generation_ == generation;
}

// Compares the generation under the same lock as the write, since it may have moved on after the
// caller's own Current check. A stale caller changes nothing.
void System::SetPhase(uint64_t generation, bool down) {
  std::lock_guard lock(rebootMu_);
  if (generation_ == generation) down_ = down;
}

// False while a delayed first reboot is still waiting for its delay to pass, since down_ is set
// only when the appliance goes down.
bool System::Rebooting() const {
  std::lock_guard lock(rebootMu_);
  return down_;
}

void System::EndReboot(Appliance& appliance) {
  {
    std::lock_guard lock(rebootMu_);
    // Raised before the appliance is restored below, so that callbacks which have yet to check
    // their generation do not undo the restore. The lock is released first, so rebootMu_ is not
    // held during calls into the appliance.
    ++generation_;
    down_ = false;
  }
  appliance.DropConnectionAfter(0);
  appliance.SetRefuseLogin(false);
  appliance.SetHandshakeStatus(0);
}

// Each handler holds a shared pointer to the state, which keeps it alive as long as a handler
// remains. The default jobs are added before the handlers are set, so jobs is complete before a
// request can reach them.
std::shared_ptr<System> InstallSystem(Appliance& appliance) {
  auto s = std::make_shared<System>();
  s->jobs = addDefaultJobs(appliance);
  appliance.SetHandler("alert.list", [s](const Json&, uint64_t) { return listAlerts(*s); });
  appliance.SetHandler("alert.dismiss", [s](const Json& params, uint64_t) { return dismiss(*s, params, true); });
  appliance.SetHandler("alert.restore", [s](const Json& params, uint64_t) { return dismiss(*s, params, false); });
  appliance.SetHandler("update.available_versions",
                       [s](const Json&, uint64_t) { return s->availableVersions.Snapshot(); });
  appliance.SetHandler("update.status", [s, &appliance](const Json&, uint64_t) { return updateStatus(*s, appliance); });
  appliance.SetHandler("update.download",
                       [s, &appliance](const Json& params, uint64_t) { return startDownload(*s, appliance, params); });
  appliance.SetHandler("update.run",
                       [s, &appliance](const Json& params, uint64_t) { return startUpdate(*s, appliance, params); });
  // Passes the shared pointer itself, not *s as the other handlers do, because the reboot's timers
  // keep using the state after the call has returned.
  appliance.SetHandler("system.reboot",
                       [s, &appliance](const Json& params, uint64_t) { return reboot(s, appliance, params); });
  return s;
}

}  // namespace sim
