#include "reporting.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <vector>

#include "appliance.h"
#include "values.h"

namespace sim {
namespace {

using core::Json;

std::vector<std::string> defaultDisks() {
  return {"ada0 | Type: HDD | Model: WDC WD40EFRX", "ada1 | Type: HDD | Model: WDC WD40EFRX",
          "nvd0 | Type: SSD | Model: Samsung 980"};
}

// A table of texts, each its own key.
Table<std::string> textTable(std::vector<std::string> rows) {
  return Table<std::string>([](const std::string& s) { return Json(s); }, std::move(rows));
}

std::vector<std::string> interfaceNames(const Network& network) {
  std::vector<std::string> names;
  for (const auto& iface : network.interfaces.Snapshot()) names.push_back(iface.value("name", ""));
  return names;
}

// The span a unit covers and how many rows the middleware returns for it
// (its step: 10 s an hour, 5 min a day, 30 min a week, 2 h a month, 1 day a
// year).
struct Window {
  int64_t span;
  int rows;
};
Window windowOf(const std::string& unit) {
  if (unit == "HOUR") return {3600, 360};
  if (unit == "DAY") return {86400, 288};
  if (unit == "WEEK") return {7 * 86400, 336};
  if (unit == "YEAR") return {365 * 86400, 365};
  return {30 * 86400, 360};  // MONTH and anything else
}

// How one graph's columns look: their names, base values and how much they
// grow over the window.
struct Series {
  std::vector<std::string> columns;
  std::vector<double> bases;
  double growth = 0;
};

// A history over the unit's window ending now: each column a smooth, slowly
// growing curve from its base value, with what real histories carry: a
// stretch of rows with only nulls (the collector was down), a stretch of
// zero-filled rows and single null cells now and then.
Json generatedGraph(const std::string& name, const Json& identifier, const std::string& unit, const Series& s) {
  const Window w = windowOf(unit);
  const int64_t step = w.span / w.rows;
  const int64_t end = NowMs() / 1000 / step * step;
  Json legend = Json::array({"time"});
  for (const auto& c : s.columns) legend.push_back(c);
  const size_t n = s.columns.size();
  Json data = Json::array();
  std::vector<double> mins(n, 1e300), maxs(n, -1e300), sums(n, 0);
  std::vector<int> counts(n, 0);
  const int nullFrom = w.rows * 2 / 5, nullTo = nullFrom + 6;
  const int zeroFrom = w.rows * 7 / 10, zeroTo = zeroFrom + 4;
  for (int i = 0; i < w.rows; ++i) {
    Json row = Json::array({end - static_cast<int64_t>(w.rows - 1 - i) * step});
    for (size_t c = 0; c < n; ++c) {
      if (i >= nullFrom && i < nullTo) {
        row.push_back(nullptr);
        continue;
      }
      if (i >= zeroFrom && i < zeroTo) {
        row.push_back(0);
        continue;
      }
      // A lone missing cell in one column.
      if ((i + static_cast<int>(c) * 13) % 97 == 50) {
        row.push_back(nullptr);
        continue;
      }
      const double v =
          s.bases[c] * (1 + s.growth * i / w.rows) * (1 + 0.05 * std::sin(i / 4.0 + static_cast<double>(c)));
      row.push_back(v);
      mins[c] = std::min(mins[c], v);
      maxs[c] = std::max(maxs[c], v);
      sums[c] += v;
      ++counts[c];
    }
    data.push_back(row);
  }
  Json aggregations = {{"min", Json::object()}, {"max", Json::object()}, {"mean", Json::object()}};
  for (size_t c = 0; c < n; ++c) {
    // The middleware's aggregations count the zero-filled rows too.
    const int zeros = zeroTo - zeroFrom;
    aggregations["min"][s.columns[c]] = std::min(mins[c], 0.0);
    aggregations["max"][s.columns[c]] = maxs[c];
    aggregations["mean"][s.columns[c]] = sums[c] / (counts[c] + zeros);
  }
  return {{"name", name},
          {"identifier", identifier},
          {"legend", legend},
          {"data", data},
          {"start", end - (w.rows - 1) * step},
          {"end", end},
          {"aggregations", aggregations}};
}

// Graphs without identifiers, by name.
const std::map<std::string, Series>& plainGraphs() {
  static const std::map<std::string, Series> graphs = {
      {"cpu", {{"cpu"}, {35}, 0.3}},
      {"cputemp", {{"cpu0", "cpu1", "cpu2", "cpu3"}, {48, 47, 50, 46}, 0.05}},
      {"memory", {{"available"}, {24.0 * kGiB}, -0.2}},
      {"load", {{"shortterm", "midterm", "longterm"}, {0.9, 0.8, 0.7}, 0.1}},
      {"uptime", {{"uptime"}, {1.2e6}, 0.003}},
      {"arcsize", {{"arc_size"}, {18.0 * kGiB}, 0.05}},
      {"arcactualrate", {{"hits", "misses"}, {5200, 140}, 0.02}},
      {"arcrate", {{"demand_data_hits", "demand_data_misses"}, {3100, 90}, 0.02}},
      {"arcresult", {{"hit_ratio"}, {97}, 0}},
      {"upscharge", {{"battery_charge"}, {100}, 0}},
      {"upsruntime", {{"battery_runtime"}, {1860}, -0.01}},
      {"upscurrent", {{"current"}, {1.3}, 0.02}},
      {"upsfrequency", {{"frequency"}, {50}, 0}},
      {"upsload", {{"load"}, {23}, 0.05}},
      {"upstemperature", {{"temperature"}, {31}, 0.01}},
  };
  return graphs;
}

// Graphs with one series per identifier: their identifiers and series.
struct Split {
  std::function<std::vector<std::string>(const Reporting&)> identifiers;
  std::function<Series(const std::string& identifier)> series;
};
const std::map<std::string, Split>& splitGraphs() {
  static const std::map<std::string, Split> graphs = {
      {"interface",
       {[](const Reporting& r) { return interfaceNames(*r.network); },
        [](const std::string&) {
          return Series{{"received", "sent"}, {240000, 60000}, 0.1};
        }}},
      {"disk",
       {[](const Reporting& r) { return r.disks.Snapshot(); },
        [](const std::string&) {
          return Series{{"read", "write"}, {12000, 4000}, 0.02};
        }}},
      {"disktemp",
       {[](const Reporting& r) { return r.disks.Snapshot(); },
        [](const std::string& id) {
          return Series{{"temperature"}, {id.starts_with("nvd") ? 44.0 : 36.0}, 0.01};
        }}},
      {"upsvoltage",
       {[](const Reporting& r) { return r.upsLines.Snapshot(); },
        [](const std::string& id) {
          return Series{{"voltage"}, {id == "battery" ? 13.6 : 230.0}, 0};
        }}},
  };
  return graphs;
}

// The graph for one entry of reporting.get_data, or null for an identifier
// the appliance does not have.
Json graphFor(const Reporting& r, const std::string& name, const Json& identifier, const std::string& unit) {
  const std::string id = identifier.is_string() ? identifier.get<std::string>() : "";
  if (const std::optional<Graph> set = r.graphs.Get(Json::array({name, id}))) return set->data;
  if (auto plain = plainGraphs().find(name); plain != plainGraphs().end()) {
    return generatedGraph(name, nullptr, unit, plain->second);
  }
  if (auto split = splitGraphs().find(name); split != splitGraphs().end()) {
    const std::vector<std::string> ids = split->second.identifiers(r);
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) return nullptr;
    return generatedGraph(name, identifier, unit, split->second.series(id));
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

// What reporting.graphs lists, in the middleware's order. arcresult is
// served and accepted by get_data but not listed, as on releases that are
// moving a graph.
Json listGraphs(const Reporting& r) {
  const auto plain = [](const char* name, const char* title) {
    return Json{{"name", name}, {"title", title}, {"vertical_label", nullptr}, {"identifiers", nullptr}};
  };
  const auto split = [&r](const char* name, const char* title, Json label) {
    return Json{{"name", name},
                {"title", title},
                {"vertical_label", std::move(label)},
                {"identifiers", splitGraphs().at(name).identifiers(r)}};
  };
  return Json::array({plain("cpu", "CPU Usage"), plain("cputemp", "CPU Temperature"),
                      plain("memory", "Physical memory utilization"), plain("load", "System Load Average"),
                      plain("uptime", "Uptime"), plain("arcsize", "ARC Size"),
                      plain("arcactualrate", "ARC Actual Rate"), plain("arcrate", "ARC Rate"),
                      split("interface", "Interface Traffic", nullptr), split("disk", "Disk I/O", nullptr),
                      split("disktemp", "Disks Temperature", "Celsius"), plain("upscharge", "UPS Charging"),
                      plain("upsruntime", "UPS Runtime"), split("upsvoltage", "UPS Voltage", "Volts"),
                      plain("upscurrent", "UPS Input Current"), plain("upsfrequency", "UPS Input Frequency"),
                      plain("upsload", "UPS Input Load"), plain("upstemperature", "UPS Temperature")});
}

// core.get_methods for the reporting plugin: each method's description with
// its parameter schemas; the name enum of get_data lists every graph it
// serves.
Json reportingMethods(const Json& params) {
  if (!params.is_array() || params.empty() || params[0] != "reporting") return Json::object();
  Json names = Json::array();
  for (const auto& [name, series] : plainGraphs()) names.push_back(name);
  for (const auto& [name, split] : splitGraphs()) names.push_back(name);
  const Json graphsParam = {
      {"_name_", "graphs"},
      {"type", "array"},
      {"items",
       {{"type", "object"},
        {"title", "GraphIdentifier"},
        {"properties",
         {{"name", {{"type", "string"}, {"enum", names}}},
          {"identifier", {{"anyOf", Json::array({{{"type", "string"}}, {{"type", "null"}}})}, {"default", nullptr}}}}},
        {"required", {"name"}}}}};
  const Json queryParam = {{"_name_", "query"},
                           {"type", "object"},
                           {"properties",
                            {{"unit", {{"enum", {"HOUR", "DAY", "WEEK", "MONTH", "YEAR"}}, {"default", nullptr}}},
                             {"start", {{"type", "integer"}}},
                             {"end", {{"type", "integer"}}},
                             {"aggregate", {{"type", "boolean"}, {"default", true}}}}}};
  return {{"reporting.get_data",
           {{"description", "Get reporting data for given graphs."},
            {"accepts", Json::array({graphsParam, queryParam})},
            {"job", false}}},
          {"reporting.graphs", {{"description", "Get reporting graphs."}, {"accepts", Json::array()}, {"job", false}}}};
}

}  // namespace

Reporting::Reporting(std::shared_ptr<const Network> network)
    : graphs(
          [](const Graph& g) {
            return Json::array({g.name, g.identifier});
          },
          {}),
      disks(textTable(defaultDisks())),
      upsLines(textTable({"battery", "input", "output"})),
      network(std::move(network)) {}

std::shared_ptr<Reporting> InstallReporting(Appliance& appliance, std::shared_ptr<const Network> network) {
  auto r = std::make_shared<Reporting>(std::move(network));
  appliance.SetHandler("reporting.get_data", [r](const Json& params, uint64_t) { return getData(*r, params); });
  appliance.SetHandler("reporting.graphs", [r](const Json&, uint64_t) { return listGraphs(*r); });
  appliance.SetHandler("core.get_methods", [](const Json& params, uint64_t) { return reportingMethods(params); });
  return r;
}

}  // namespace sim
