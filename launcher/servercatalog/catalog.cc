#include "launcher/servercatalog/catalog.h"

#include <algorithm>

namespace wl::servercatalog {

Location Offer(Location location) {
  std::vector<ServerType>& types = location.ServerTypes;
  for (ServerType& t : types) t.TooSmall = t.MemoryGB < kMemoryFloorGB;
  std::stable_sort(types.begin(), types.end(), [](const ServerType& a, const ServerType& b) {
    if (a.MonthlyCents != b.MonthlyCents) return a.MonthlyCents < b.MonthlyCents;
    return a.Name < b.Name;
  });
  std::vector<DefaultSize> defaults;
  for (const StandardSize& size : kDefaultSizes) {
    auto found = std::find_if(types.begin(), types.end(),
                              [&](const ServerType& t) { return t.Available && t.MemoryGB >= size.MemoryGB; });
    if (found == types.end()) {
      defaults.push_back({size.Size, size.MemoryGB, ""});
      continue;
    }
    // One type answering several sizes is suggested once, under the largest.
    if (!defaults.empty() && defaults.back().ServerType == found->Name) defaults.pop_back();
    defaults.push_back({size.Size, size.MemoryGB, found->Name});
  }
  location.Defaults = std::move(defaults);
  return location;
}

bool InStock(const Location& location) {
  return std::any_of(location.Defaults.begin(), location.Defaults.end(),
                     [](const DefaultSize& d) { return !d.ServerType.empty(); });
}

void ChooseDefaults(std::vector<Region>& regions, const std::function<bool(const Location&)>& preferred) {
  for (Region& region : regions) {
    Location* chosen = nullptr;
    for (Location& l : region.Locations) {
      if (preferred(l) && InStock(l)) {
        chosen = &l;
        break;
      }
    }
    if (!chosen) {
      for (Location& l : region.Locations) {
        if (InStock(l)) {
          chosen = &l;
          break;
        }
      }
    }
    if (chosen) chosen->Default = true;
  }
}

namespace {
template <class T>
base::OrderedJson List(const std::vector<T>& items) {
  base::OrderedJson a = base::OrderedJson::array();
  for (const T& item : items) a.push_back(item);
  return a;
}
}  // namespace

void to_json(base::OrderedJson& j, const Category& c) {
  j = base::OrderedJson{{"name", c.Name}, {"title", c.Title}, {"note", c.Note}};
}

void to_json(base::OrderedJson& j, const ServerType& t) {
  j = base::OrderedJson::object();
  j["name"] = t.Name;
  j["label"] = t.Label;
  j["category"] = t.Category;
  j["cpuOption"] = t.CPUOption;
  j["dedicated"] = t.Dedicated;
  j["cores"] = t.Cores;
  j["memoryGB"] = t.MemoryGB;
  j["diskGB"] = t.DiskGB;
  j["monthlyCents"] = t.MonthlyCents;
  j["trafficBytes"] = t.TrafficBytes;
  j["available"] = t.Available;
  j["tooSmall"] = t.TooSmall;
}

void to_json(base::OrderedJson& j, const DefaultSize& d) {
  j = base::OrderedJson::object();
  j["size"] = d.Size;
  j["memoryGB"] = d.MemoryGB;
  j["serverType"] = d.ServerType;
}

void to_json(base::OrderedJson& j, const Location& l) {
  j = base::OrderedJson::object();
  j["name"] = l.Name;
  j["city"] = l.City;
  j["country"] = l.Country;
  j["default"] = l.Default;
  j["ipv4MonthlyCents"] = l.IPv4MonthlyCents;
  j["serverTypes"] = List(l.ServerTypes);
  j["defaults"] = List(l.Defaults);
}

void to_json(base::OrderedJson& j, const Region& r) {
  j = base::OrderedJson::object();
  j["name"] = r.Name;
  j["locations"] = List(r.Locations);
}

void to_json(base::OrderedJson& j, const Catalog& c) {
  j = base::OrderedJson::object();
  j["currency"] = c.Currency;
  j["taxIncluded"] = c.TaxIncluded;
  j["categories"] = List(c.Categories);
  j["regions"] = List(c.Regions);
  j["checkedAt"] = c.CheckedAt;
}

void to_json(base::OrderedJson& j, const Choice& c) {
  j = base::OrderedJson::object();
  j["location"] = c.Location;
  j["serverType"] = c.ServerType;
}

void from_json(const base::OrderedJson& j, Choice& c) {
  c = Choice{};
  if (auto it = j.find("location"); it != j.end() && it->is_string()) c.Location = it->get<std::string>();
  if (auto it = j.find("serverType"); it != j.end() && it->is_string()) c.ServerType = it->get<std::string>();
}

}  // namespace wl::servercatalog
