#include "reporting.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "appliance.h"
#include "values.h"

namespace sim {
namespace {

using core::Json;

const std::vector<std::string>& diskIdentifiers() {
  static const std::vector<std::string> ids = {"ada0 | Type: HDD | Model: WDC WD40EFRX",
                                               "ada1 | Type: HDD | Model: WDC WD40EFRX",
                                               "nvd0 | Type: SSD | Model: Samsung 980"};
  return ids;
}

std::vector<std::string> interfaceNames(const Network& network) {
  std::vector<std::string> names;
  for (const auto& iface : network.interfaces.Snapshot()) names.push_back(iface.value("name", ""));
  return names;
}

int64_t spanSeconds(const std::string& unit) {
  if (unit == "HOUR") return 3600;
  if (unit == "DAY") return 86400;
  if (unit == "WEEK") return 7 * 86400;
  if (unit == "YEAR") return 365 * 86400;
  return 30 * 86400;  // MONTH and anything else
}

// A graph of 60 rows over the unit's span ending now: each column a smooth,
// slowly growing curve from its base value.
Json generatedGraph(const std::string& name, const Json& identifier, const std::string& unit,
                    const std::vector<std::string>& columns, const std::vector<double>& bases, double growth) {
  constexpr int kRows = 60;
  const int64_t span = spanSeconds(unit);
  const int64_t step = span / kRows;
  const int64_t end = NowMs() / 1000 / step * step;
  Json legend = Json::array({"time"});
  for (const auto& c : columns) legend.push_back(c);
  Json data = Json::array();
  std::vector<double> mins(columns.size(), 1e300), maxs(columns.size(), -1e300), sums(columns.size(), 0);
  for (int i = 0; i < kRows; ++i) {
    Json row = Json::array({end - static_cast<int64_t>(kRows - 1 - i) * step});
    for (size_t c = 0; c < columns.size(); ++c) {
      const double v = bases[c] * (1 + growth * i / kRows) * (1 + 0.05 * std::sin(i / 4.0 + static_cast<double>(c)));
      row.push_back(v);
      mins[c] = std::min(mins[c], v);
      maxs[c] = std::max(maxs[c], v);
      sums[c] += v;
    }
    data.push_back(row);
  }
  Json aggregations = {{"min", Json::object()}, {"max", Json::object()}, {"mean", Json::object()}};
  for (size_t c = 0; c < columns.size(); ++c) {
    aggregations["min"][columns[c]] = mins[c];
    aggregations["max"][columns[c]] = maxs[c];
    aggregations["mean"][columns[c]] = sums[c] / kRows;
  }
  return {{"name", name},
          {"identifier", identifier},
          {"legend", legend},
          {"data", data},
          {"start", end - (kRows - 1) * step},
          {"end", end},
          {"aggregations", aggregations}};
}

// The graph for one entry of reporting.get_data, or null for an interface
// or disk that does not exist.
Json graphFor(const Reporting& r, const std::string& name, const Json& identifier, const std::string& unit) {
  const std::string id = identifier.is_string() ? identifier.get<std::string>() : "";
  if (const std::optional<Graph> set = r.graphs.Get(Json::array({name, id}))) return set->data;
  if (name == "cpu") return generatedGraph(name, nullptr, unit, {"cpu"}, {35}, 0.3);
  if (name == "memory") return generatedGraph(name, nullptr, unit, {"available"}, {24.0 * kGiB}, -0.2);
  if (name == "arcsize") return generatedGraph(name, nullptr, unit, {"arc_size"}, {18.0 * kGiB}, 0.05);
  if (name == "interface") {
    const std::vector<std::string> names = interfaceNames(*r.network);
    if (std::find(names.begin(), names.end(), id) == names.end()) return nullptr;
    return generatedGraph(name, identifier, unit, {"received", "sent"}, {240000, 60000}, 0.1);
  }
  if (name == "disk") {
    const auto& disks = diskIdentifiers();
    if (std::find(disks.begin(), disks.end(), id) == disks.end()) return nullptr;
    return generatedGraph(name, identifier, unit, {"read", "write"}, {12000, 4000}, 0.02);
  }
  Fail("EINVAL", "reporting_get_data.graphs.0.name: unknown graph " + name, 22);
}

Json getData(const Reporting& r, const Json& params) {
  if (!params.is_array() || params.empty() || !params[0].is_array()) {
    Fail("EINVAL", "reporting_get_data.graphs: Input should be a valid list", 22);
  }
  std::string unit = "HOUR";
  if (params.size() > 1 && params[1].is_object() && params[1].contains("unit") && params[1]["unit"].is_string()) {
    unit = params[1]["unit"].get<std::string>();
  }
  Json out = Json::array();
  for (const auto& q : params[0]) {
    if (!q.is_object() || !q.contains("name") || !q["name"].is_string()) {
      Fail("EINVAL", "reporting_get_data.graphs: each entry needs a name", 22);
    }
    Json g = graphFor(r, q["name"].get<std::string>(), q.value("identifier", Json()), unit);
    if (!g.is_null()) out.push_back(std::move(g));
  }
  return out;
}

Json listGraphs(const Reporting& r) {
  return Json::array(
      {{{"name", "cpu"}, {"title", "CPU Usage"}, {"identifiers", nullptr}},
       {{"name", "memory"}, {"title", "Physical memory utilization"}, {"identifiers", nullptr}},
       {{"name", "arcsize"}, {"title", "ARC Size"}, {"identifiers", nullptr}},
       {{"name", "interface"}, {"title", "Interface Traffic"}, {"identifiers", interfaceNames(*r.network)}},
       {{"name", "disk"}, {"title", "Disk I/O"}, {"identifiers", diskIdentifiers()}}});
}

}  // namespace

Reporting::Reporting(std::shared_ptr<const Network> network)
    : graphs(
          [](const Graph& g) {
            return Json::array({g.name, g.identifier});
          },
          {}),
      network(std::move(network)) {}

std::shared_ptr<Reporting> InstallReporting(Appliance& appliance, std::shared_ptr<const Network> network) {
  auto r = std::make_shared<Reporting>(std::move(network));
  appliance.SetHandler("reporting.get_data", [r](const Json& params, uint64_t) { return getData(*r, params); });
  appliance.SetHandler("reporting.graphs", [r](const Json&, uint64_t) { return listGraphs(*r); });
  return r;
}

}  // namespace sim
