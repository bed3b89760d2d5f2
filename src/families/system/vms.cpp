#include "families/system/vms.h"

#include <fmt/format.h>

#include <array>
#include <functional>
#include <optional>
#include <string_view>

#include "internal/core/text.h"
#include "tools/capped_list.h"
#include "tools/members.h"
#include "tools/output_allowlist.h"
#include "tools/reply.h"
#include "tools/reporting.h"
#include "tools/schema.h"

namespace tools {
namespace {

// Enough for most hosts; a caller wanting more raises the limit.
constexpr int64_t kDefaultLimit = 50;

// Each copier sets the member only when the record has it, so an absent
// value stays absent rather than reading as "" or 0.
void copyText(core::Json& out, const char* key, const core::Json& from, const char* source) {
  if (auto text = textField(from, source)) out[key] = *text;
}

void copyInt(core::Json& out, const char* key, const core::Json& from, const char* source) {
  if (std::optional<double> v = floatField(from, source)) out[key] = truncatedInt(core::Json(*v)).value_or(0);
}

// A number member above 0, as an integer.
void copyPositiveInt(core::Json& out, const char* key, const core::Json& from, const char* source) {
  // Zero or below means not set (no minimum, no running process), so it
  // is left out.
  if (std::optional<double> v = floatField(from, source); v && *v > 0)
    out[key] = truncatedInt(core::Json(*v)).value_or(0);
}

// A factor of total_vcpus: the whole member, or 1 when it is missing or no
// count.
int64_t cpuFactor(const core::Json& vm, const char* key) { return atLeastOne(floatField(vm, key).value_or(0)); }

// The sort key of one order, or nullopt when the record lacks it.
struct rank {
  bool missing = false;
  core::Json key;  // compared with <: numbers or texts
};

std::optional<double> numericId(const core::Json& record) { return floatField(record, "id"); }

// Ties of the order's key: numeric ids ascending, records without one after.
bool idBefore(const core::Json& a, const core::Json& b) {
  const std::optional<double> ia = numericId(a), ib = numericId(b);
  if (ia && ib) return *ia < *ib;
  return ia.has_value() && !ib.has_value();
}

}  // namespace

// Asked for by name so the middleware does not send every VM's full
// record; only these members are read below.
const std::vector<std::string>& vmSelectFields() {
  static const std::vector<std::string> fields = {"id",         "name",      "uuid",     "description", "vcpus",
                                                  "cores",      "threads",   "cpu_mode", "memory",      "min_memory",
                                                  "bootloader", "autostart", "status",   "devices"};
  return fields;
}

namespace {

// vmSelectFields as a keep list of the reader.
const std::vector<std::string_view>& vmKeptFields() {
  static const std::vector<std::string_view> fields(vmSelectFields().begin(), vmSelectFields().end());
  return fields;
}

}  // namespace

core::Json simplifyVMDevices(const core::Json& devices) {
  core::Json out = core::Json::object();
  if (!devices.is_array()) return out;
  // Every device counts, whatever its kind or shape.
  out["device_count"] = static_cast<int64_t>(devices.size());
  core::Json disks = core::Json::array(), nics = core::Json::array(), displays = core::Json::array();
  for (const auto& device : devices) {
    const core::Json* attrs = mapField(device, "attributes");
    // A device without attributes is counted but has nothing to summarize.
    if (attrs == nullptr) continue;
    const std::string kind = textOrEmpty(*attrs, "dtype");
    core::Json record = core::Json::object();
    if (kind == "DISK") {
      copyText(record, "path", *attrs, "path");
      copyText(record, "type", *attrs, "type");
      copyText(record, "serial", *attrs, "serial");
      disks.push_back(std::move(record));
    } else if (kind == "NIC") {
      copyText(record, "type", *attrs, "type");
      copyText(record, "attached_to", *attrs, "nic_attach");
      copyText(record, "mac", *attrs, "mac");
      nics.push_back(std::move(record));
    } else if (kind == "DISPLAY") {
      // Named members only: the display's password stays behind.
      copyText(record, "type", *attrs, "type");
      copyInt(record, "port", *attrs, "port");
      copyInt(record, "web_port", *attrs, "web_port");
      copyText(record, "bind", *attrs, "bind");
      displays.push_back(std::move(record));
    }
  }
  const auto add = [&out](const char* key, const char* countKey, core::Json& list) {
    if (list.empty()) return;
    out[countKey] = static_cast<int64_t>(list.size());
    out[key] = std::move(list);
  };
  add("disks", "disk_count", disks);
  add("nics", "nic_count", nics);
  add("displays", "display_count", displays);
  return out;
}

core::Json simplifyVM(const core::Json& vm) {
  core::Json out = {{"id", copied(vm, "id")}, {"name", copied(vm, "name")}, {"uuid", copied(vm, "uuid")}};
  if (std::string description = textOrEmpty(vm, "description"); !description.empty()) {
    out["description"] = description;
  }
  copyInt(out, "sockets", vm, "vcpus");
  copyInt(out, "cores_per_socket", vm, "cores");
  copyInt(out, "threads_per_core", vm, "threads");
  // A total only when at least one factor is known; a missing factor
  // counts as 1 rather than zeroing the product.
  if (floatField(vm, "vcpus") || floatField(vm, "cores") || floatField(vm, "threads")) {
    out["total_vcpus"] = cpuFactor(vm, "vcpus") * cpuFactor(vm, "cores") * cpuFactor(vm, "threads");
  }
  copyText(out, "cpu_mode", vm, "cpu_mode");
  if (std::optional<double> memory = floatField(vm, "memory")) {
    out["memory_mib"] = truncatedInt(core::Json(*memory)).value_or(0);
    // The middleware counts VM memory in MiB.
    out["memory_gib"] = formatGiB(*memory);
  }
  copyPositiveInt(out, "min_memory_mib", vm, "min_memory");
  copyText(out, "bootloader", vm, "bootloader");
  // Only a real boolean: a malformed flag is left out rather than guessed.
  if (const core::Json* autostart = member(vm, "autostart"); autostart != nullptr && autostart->is_boolean()) {
    out["autostart"] = *autostart;
  }
  if (const core::Json* status = mapField(vm, "status")) {
    copyText(out, "state", *status, "state");
    copyPositiveInt(out, "pid", *status, "pid");
  }
  if (const core::Json* devices = member(vm, "devices"); devices != nullptr && devices->is_array()) {
    out.update(simplifyVMDevices(*devices));
  }
  return sortedKeys(out);
}

namespace {

// The members of a compact record that the order of sortVMs reads.
constexpr std::array<std::string_view, 4> kVMSortFields = {"id", "memory_mib", "name", "state"};

// The comparator of sortVMs; it reads only kVMSortFields.
std::function<bool(const core::Json&, const core::Json&)> vmLess(const std::string& order) {
  // Each order is a key that a record has or lacks; lacking it sorts last, and
  // equal keys fall to the id, so any input has one defined order.
  const auto rankOf = [order](const core::Json& r) -> rank {
    if (order == "memory") {
      const std::optional<double> mib = floatField(r, "memory_mib");
      if (!mib) return {true, nullptr};
      return {false, -*mib};  // largest first
    }
    const std::string name = textOrEmpty(r, "name");
    if (order == "status") {
      const std::optional<std::string> state = textField(r, "state");
      if (!state) return {true, nullptr};
      return {false, core::Json::array({*state == "RUNNING" ? 0 : 1, name})};
    }
    if (!textField(r, "name")) return {true, nullptr};
    return {false, name};
  };
  return [rankOf](const core::Json& a, const core::Json& b) {
    const rank ra = rankOf(a), rb = rankOf(b);
    if (ra.missing != rb.missing) return rb.missing;
    if (!ra.missing && ra.key != rb.key) return ra.key < rb.key;
    return idBefore(a, b);
  };
}

}  // namespace

void sortVMs(std::vector<core::Json>& records, const std::string& order) { stableSortBy(records, vmLess(order)); }

mcp::Reply handleQueryVMs(const Env& env, const core::Json& args) {
  // The env.caller's error says enough on its own.
  const std::string raw = env.caller.Call(
      env.ctx, "vm.query", core::Json::array({core::Json::array(), core::Json{{"select", vmSelectFields()}}}));
  const std::string name = textOrEmpty(args, "name");
  // Case-blind substring match, as a person searching by name expects.
  const std::string needle = core::ToLower(name);
  std::string state = textOrEmpty(args, "state");
  // "all" is the schema's way of saying no state filter.
  if (state == "all") state.clear();
  const core::Json* autostart = member(args, "autostart");
  // A non-boolean autostart is ignored rather than matching nothing.
  if (autostart != nullptr && !autostart->is_boolean()) autostart = nullptr;

  // The reply is read a VM at a time; each is shaped to be filtered and to
  // give its sort key, and only the key is kept with the VM's text. The page
  // is read and shaped again from that text, so neither the reply's records
  // nor the compact ones of a large reply are ever all in memory.
  std::vector<std::string_view> texts;  // the VMs that pass the filters, as their text in raw
  std::vector<core::Json> keys;         // their sort keys, in the same order
  // A middleware that sends more than the select list asks for is read for these members only.
  forEachObject(raw, vmKeptFields(), "failed to parse VMs", [&](core::Json&& vm, std::string_view text) {
    const core::Json record = simplifyVM(vm);
    // Each filter drops the records that lack the member it tests.
    if (!name.empty()) {
      const std::optional<std::string> vmName = textField(record, "name");
      if (!vmName || core::ToLower(*vmName).find(needle) == std::string::npos) return;
    }
    if (!state.empty() && textField(record, "state") != state) return;
    if (autostart != nullptr && copied(record, "autostart") != *autostart) return;
    texts.push_back(text);
    keys.push_back(pickAllowed(record, kVMSortFields));
  });
  std::string order = textOrEmpty(args, "order_by");
  // Sorted after filtering, and before the limit, so the limit keeps the
  // first records of the chosen order.
  const std::vector<size_t> sorted = stableSortOrder(keys, vmLess(order.empty() ? "name" : order));
  std::vector<core::Json>().swap(keys);

  int64_t limit = kDefaultLimit;
  // A limit of 0 or below falls back to the default instead of returning
  // no VMs at all.
  if (std::optional<double> v = floatField(args, "limit"); v && *v > 0)
    limit = truncatedInt(core::Json(*v)).value_or(0);
  const int64_t total = static_cast<int64_t>(texts.size());
  const bool cut = limit < total;
  const size_t count = cut ? static_cast<size_t>(limit) : texts.size();

  CappedList shown;
  for (size_t k = 0; k < count && shown.open(); ++k) {
    shown.add(simplifyVM(objectFromText(texts[sorted[k]], vmKeptFields())));
  }
  core::Json reply = {{"vms", shown.take()}, {"vm_count", static_cast<int64_t>(count)}, {"total_vms", total}};
  if (!name.empty()) reply["name_filter"] = name;
  if (!state.empty()) reply["state_filter"] = state;
  if (autostart != nullptr) reply["autostart_filter"] = *autostart;
  if (cut) reply["note"] = fmt::format("Showing {} of {} VMs (limited)", reply["vm_count"].get<int64_t>(), total);
  return mcp::Reply::Sorted(reply);
}

ToolTable vmTools() {
  core::Json state = prop("string", "Optional: Filter by VM state (default: all)");
  state["enum"] = {"RUNNING", "STOPPED", "all"};
  core::Json limit = prop("integer", "Optional: Maximum number of VMs to return (default: 50)");
  limit["minimum"] = 1;
  core::Json order = prop("string",
                          "Optional: Sort by 'name' (default, alphabetical), 'memory' (descending), or 'status' "
                          "(running first)");
  order["enum"] = {"name", "memory", "status"};
  return {{.name = "query_vms",
           .safety = kRead,
           .description = "Query virtual machines with optional filtering and sorting. Returns simplified VM "
                          "information with resource allocation, status, and device summary. Excludes sensitive data "
                          "like display passwords.",
           .schema = objectSchema({{"name", prop("string", "Optional: Filter VMs by name (partial match)")},
                                   {"state", state},
                                   {"autostart", prop("boolean", "Optional: Filter by autostart setting")},
                                   {"limit", limit},
                                   {"order_by", order}}),
           .handle = handleQueryVMs}};
}

}  // namespace tools
