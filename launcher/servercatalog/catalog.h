// The provider-neutral model of what a cloud provider offers, and the offer
// rules every provider client applies the same way: which server types are
// too small, the order they are shown in, the suggested type per standard
// size and the preselected location of each region.
//
// Plain values; the functions keep no state and may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"

namespace wl::servercatalog {

// Wintrope's memory floor in GB; smaller types are shown but marked.
inline constexpr double kMemoryFloorGB = 2;

struct Category {
  std::string name;
  std::string title;
  std::string note;
};

struct ServerType {
  std::string name;
  std::string label;
  std::string category;
  std::string cpu_option;
  bool dedicated = false;
  int64_t cores = 0;
  double memory_gb = 0;
  int64_t disk_gb = 0;
  int64_t monthly_cents = 0;
  int64_t traffic_bytes = 0;
  bool available = false;
  bool too_small = false;
};

struct DefaultSize {
  std::string size;
  double memory_gb = 0;
  std::string server_type;  // "" when nothing here is big enough and available
};

struct Location {
  std::string name;
  std::string city;
  std::string country;
  bool is_default = false;
  int64_t i_pv4_monthly_cents = 0;
  std::vector<ServerType> server_types;
  std::vector<DefaultSize> defaults;
};

struct Region {
  std::string name;
  std::vector<Location> locations;
};

struct Catalog {
  std::string currency;
  bool tax_included = false;
  std::vector<Category> categories;
  std::vector<Region> regions;
  std::string checked_at;  // RFC 3339 text; set by the account, "" until then
};

// The user's saved pick; both empty means no pick.
struct Choice {
  std::string location;
  std::string server_type;
  bool operator==(const Choice&) const = default;
};

struct StandardSize {
  const char* size;
  double memory_gb;
};
// The launcher's standard sizes, smallest first.
inline constexpr StandardSize kDefaultSizes[] = {{"minimum", 2}, {"recommended", 4}, {"multiAgent", 8}};

// Finishes a location built by a provider client: marks TooSmall, orders the
// server types by price then name (stable), and fills Defaults. The argument
// is a copy, so the caller's list stays as it was.
Location Offer(Location location);

// The location has a suggested type for at least one standard size.
bool InStock(const Location& location);

// Marks at most one location per region as Default: the first preferred one
// in stock, else the first in stock. Changes the regions in place.
void ChooseDefaults(std::vector<Region>& regions, const std::function<bool(const Location&)>& preferred);

void to_json(base::OrderedJson& j, const Category& c);
void to_json(base::OrderedJson& j, const ServerType& t);
void to_json(base::OrderedJson& j, const DefaultSize& d);
void to_json(base::OrderedJson& j, const Location& l);
void to_json(base::OrderedJson& j, const Region& r);
void to_json(base::OrderedJson& j, const Catalog& c);
void to_json(base::OrderedJson& j, const Choice& c);
void from_json(const base::OrderedJson& j, Choice& c);

}  // namespace wl::servercatalog
