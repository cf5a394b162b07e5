#include "launcher/servercatalog/catalog.h"

#include <algorithm>

namespace wl::servercatalog {

Location Offer(Location location) {
  std::vector<ServerType>& types = location.server_types;
  for (ServerType& t : types) t.too_small = t.memory_gb < kMemoryFloorGB;
  std::stable_sort(types.begin(), types.end(), [](const ServerType& a, const ServerType& b) {
    if (a.monthly_cents != b.monthly_cents) return a.monthly_cents < b.monthly_cents;
    return a.name < b.name;
  });
  std::vector<DefaultSize> defaults;
  for (const StandardSize& size : kDefaultSizes) {
    auto found = std::find_if(types.begin(), types.end(),
                              [&](const ServerType& t) { return t.available && t.memory_gb >= size.memory_gb; });
    if (found == types.end()) {
      defaults.push_back({size.size, size.memory_gb, ""});
      continue;
    }
    // One type answering several sizes is suggested once, under the largest.
    if (!defaults.empty() && defaults.back().server_type == found->name) defaults.pop_back();
    defaults.push_back({size.size, size.memory_gb, found->name});
  }
  location.defaults = std::move(defaults);
  return location;
}

bool InStock(const Location& location) {
  return std::any_of(location.defaults.begin(), location.defaults.end(),
                     [](const DefaultSize& d) { return !d.server_type.empty(); });
}

void ChooseDefaults(std::vector<Region>& regions, const std::function<bool(const Location&)>& preferred) {
  for (Region& region : regions) {
    Location* chosen = nullptr;
    for (Location& l : region.locations) {
      if (preferred(l) && InStock(l)) {
        chosen = &l;
        break;
      }
    }
    if (!chosen) {
      for (Location& l : region.locations) {
        if (InStock(l)) {
          chosen = &l;
          break;
        }
      }
    }
    if (chosen) chosen->is_default = true;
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
  j = base::OrderedJson{{"name", c.name}, {"title", c.title}, {"note", c.note}};
}

void to_json(base::OrderedJson& j, const ServerType& t) {
  j = base::OrderedJson::object();
  j["name"] = t.name;
  j["label"] = t.label;
  j["category"] = t.category;
  j["cpuOption"] = t.cpu_option;
  j["dedicated"] = t.dedicated;
  j["cores"] = t.cores;
  j["memoryGB"] = t.memory_gb;
  j["diskGB"] = t.disk_gb;
  j["monthlyCents"] = t.monthly_cents;
  j["trafficBytes"] = t.traffic_bytes;
  j["available"] = t.available;
  j["tooSmall"] = t.too_small;
}

void to_json(base::OrderedJson& j, const DefaultSize& d) {
  j = base::OrderedJson::object();
  j["size"] = d.size;
  j["memoryGB"] = d.memory_gb;
  j["serverType"] = d.server_type;
}

void to_json(base::OrderedJson& j, const Location& l) {
  j = base::OrderedJson::object();
  j["name"] = l.name;
  j["city"] = l.city;
  j["country"] = l.country;
  j["default"] = l.is_default;
  j["ipv4MonthlyCents"] = l.i_pv4_monthly_cents;
  j["serverTypes"] = List(l.server_types);
  j["defaults"] = List(l.defaults);
}

void to_json(base::OrderedJson& j, const Region& r) {
  j = base::OrderedJson::object();
  j["name"] = r.name;
  j["locations"] = List(r.locations);
}

void to_json(base::OrderedJson& j, const Catalog& c) {
  j = base::OrderedJson::object();
  j["currency"] = c.currency;
  j["taxIncluded"] = c.tax_included;
  j["categories"] = List(c.categories);
  j["regions"] = List(c.regions);
  j["checkedAt"] = c.checked_at;
}

void to_json(base::OrderedJson& j, const Choice& c) {
  j = base::OrderedJson::object();
  j["location"] = c.location;
  j["serverType"] = c.server_type;
}

void from_json(const base::OrderedJson& j, Choice& c) {
  c = Choice{};
  if (auto it = j.find("location"); it != j.end() && it->is_string()) c.location = it->get<std::string>();
  if (auto it = j.find("serverType"); it != j.end() && it->is_string()) c.server_type = it->get<std::string>();
}

}  // namespace wl::servercatalog
