/*
 * Builds a fixed set of machine rows and answers vm.query from them. The device builders each
 * return one row, vm wraps a list of those into a machine, and defaultVMs gathers the machines for
 * the VMs constructor, which loads them into a table. InstallVMs binds that table to the appliance
 * and hands the same state back to its caller.
 */
#include "vms.h"

#include "appliance.h"

namespace sim {
namespace {

using core::Json;

// Device rows share one shape, and attributes.dtype tells the kind. The order value is fixed per
// kind, so two disks of one machine both carry 1001.
Json disk(int id, const std::string& path, const std::string& type, const std::string& serial) {
  return {
      {"id", id},
      {"attributes", {{"dtype", "DISK"}, {"path", path}, {"type", type}, {"serial", serial}, {"iotype", "THREADS"}}},
      {"order", 1001}};
}

Json nic(int id, const std::string& attach, const std::string& mac) {
  return {
      {"id", id},
      {"attributes",
       {{"dtype", "NIC"}, {"type", "VIRTIO"}, {"nic_attach", attach}, {"mac", mac}, {"trust_guest_rx_filters", false}}},
      {"order", 1002}};
}

Json display(int id, int port, int webPort, const std::string& password) {
  return {{"id", id},
          {"attributes",
           {{"dtype", "DISPLAY"},
            {"type", "SPICE"},
            {"port", port},
            {"web_port", webPort},
            {"bind", "0.0.0.0"},
            {"password", password},
            {"web", true}}},
          {"order", 1003}};
}

Json cdrom(int id, const std::string& path) {
  return {{"id", id}, {"attributes", {{"dtype", "CDROM"}, {"path", path}}}, {"order", 1000}};
}

// minMemory and pid are Json rather than int so that a row can hold null, as the stopped machines
// do for pid. The one state argument fills both state and domain_state, so the two always agree.
Json vm(int id, const std::string& name, const std::string& description, int vcpus, int cores, int threads, int memory,
        Json minMemory, bool autostart, const std::string& state, Json pid, Json devices) {
  // The id ends the uuid as decimal text, which gives a last group of twelve digits only for ids 0
  // to 9.
  return {{"id", id},
          {"name", name},
          {"uuid", "6f1c3a2e-0000-4000-8000-00000000000" + std::to_string(id)},
          {"description", description},
          {"vcpus", vcpus},
          {"cores", cores},
          {"threads", threads},
          {"cpu_mode", "HOST-PASSTHROUGH"},
          {"cpu_model", nullptr},
          {"memory", memory},
          {"min_memory", minMemory},
          {"bootloader", "UEFI"},
          {"autostart", autostart},
          {"time", "LOCAL"},
          {"shutdown_timeout", 90},
          {"status", {{"state", state}, {"pid", pid}, {"domain_state", state}}},
          {"devices", devices}};
}

// Device ids run from 1 to 14 across all machines instead of restarting in each, so an added
// device needs an unused id to stay unique. Each display takes a pair of ports, such as 5900 and
// 5901.
Json defaultVMs() {
  return Json::array(
      {vm(1, "HomeAssistant", "Home automation", 2, 2, 1, 4096, nullptr, true, "RUNNING", 4312,
          Json::array({disk(1, "/dev/zvol/tank/vms/homeassistant", "VIRTIO", "ha-boot"),
                       nic(2, "igb0", "00:a0:98:3b:11:01"), display(3, 5900, 5901, "spice-ha-secret")})),
       vm(2, "build-runner", "", 4, 2, 2, 16384, 8192, true, "RUNNING", 5120,
          Json::array({disk(4, "/dev/zvol/tank/vms/runner-root", "VIRTIO", "runner-root"),
                       disk(5, "/dev/zvol/fast/vms/runner-cache", "AHCI", "runner-cache"),
                       nic(6, "igb0", "00:a0:98:3b:11:02"), cdrom(7, "/mnt/tank/iso/debian-12.iso"),
                       display(8, 5902, 5903, "spice-runner-secret")})),
       vm(3, "win11-desktop", "Windows test machine", 1, 4, 1, 8192, nullptr, false, "STOPPED", nullptr,
          Json::array({disk(9, "/dev/zvol/tank/vms/win11", "AHCI", "win11-c"), nic(10, "igb1", "00:a0:98:3b:11:03"),
                       display(11, 5904, 5905, "spice-win-secret")})),
       vm(4, "pfsense-lab", "Firewall lab", 1, 1, 1, 1024, 0, false, "SUSPENDED", 6001,
          Json::array({disk(12, "/dev/zvol/fast/vms/pfsense", "VIRTIO", "pf-root"),
                       nic(13, "igb0", "00:a0:98:3b:11:04"), nic(14, "igb1", "00:a0:98:3b:11:05")})),
       vm(5, "archive-test", "", 1, 1, 1, 512, nullptr, false, "STOPPED", nullptr, Json::array())});
}

}  // namespace

VMs::VMs() : vms("id", defaultVMs()) {}

std::shared_ptr<VMs> InstallVMs(Appliance& appliance) {
  auto v = std::make_shared<VMs>();
  // The handler captures its own shared_ptr, so the table outlives the caller's copy, and changes
  // made through the returned pointer show in later queries.
  appliance.SetHandler("vm.query", [v](const Json& params, uint64_t) { return v->vms.Query(params); });
  return v;
}

}  // namespace sim
