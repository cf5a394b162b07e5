#include "launcher/servercatalog/catalog.h"

#include <gtest/gtest.h>

namespace wl::servercatalog {
namespace {

ServerType Type(std::string name, double gb, int64_t cents, bool available = true, std::string label = "") {
  ServerType t;
  t.name = std::move(name);
  t.label = std::move(label);
  t.memory_gb = gb;
  t.monthly_cents = cents;
  t.available = available;
  return t;
}

std::vector<std::string> Names(const Location& l) {
  std::vector<std::string> out;
  for (const auto& t : l.server_types) out.push_back(t.name);
  return out;
}

std::string Defaults(const Location& l) {
  std::string out;
  for (const auto& d : l.defaults) out += d.size + ":" + std::to_string(static_cast<int>(d.memory_gb)) + ":" + d.server_type + " ";
  return out;
}

TEST(OfferTest, OrdersMarksAndSuggestsOncePerType) {
  Location in;
  in.name = "fsn1";
  in.server_types = {Type("c8", 8, 40), Type("b2", 2, 10), Type("a1", 1, 5), Type("a4", 4, 10)};
  Location out = Offer(in);
  EXPECT_EQ(Names(out), (std::vector<std::string>{"a1", "a4", "b2", "c8"}));
  EXPECT_EQ(Names(in), (std::vector<std::string>{"c8", "b2", "a1", "a4"}));  // the caller's list is untouched
  for (const auto& t : out.server_types) EXPECT_EQ(t.too_small, t.name == "a1") << t.name;
  EXPECT_EQ(Defaults(out), "recommended:4:a4 multiAgent:8:c8 ");
  EXPECT_TRUE(InStock(out));
  EXPECT_EQ(out.name, "fsn1");
}

TEST(OfferTest, SoldOutSizesAndEmptyLocations) {
  Location partly;
  partly.server_types = {Type("s2", 2, 10), Type("big", 16, 90, /*available=*/false)};
  Location out = Offer(partly);
  EXPECT_EQ(Defaults(out), "minimum:2:s2 recommended:4: multiAgent:8: ");
  EXPECT_TRUE(InStock(out));

  Location empty = Offer(Location{});
  EXPECT_EQ(Defaults(empty), "minimum:2: recommended:4: multiAgent:8: ");
  EXPECT_FALSE(InStock(empty));
  EXPECT_TRUE(empty.server_types.empty());
}

TEST(OfferTest, TiesKeepProviderOrder) {
  Location in;
  in.server_types = {Type("x", 4, 10, true, "first"), Type("x", 4, 10, true, "second")};
  Location out = Offer(in);
  EXPECT_EQ(out.server_types[0].label, "first");
  EXPECT_EQ(out.server_types[1].label, "second");
}

TEST(ChooseDefaultsTest, PreferredInStockElseFirstInStockElseNone) {
  auto loc = [](std::string name, bool stocked) {
    Location l;
    l.name = std::move(name);
    if (stocked) l.server_types = {Type("t", 4, 10)};
    return Offer(l);
  };
  std::vector<Region> regions = {
      {"preferred sold out", {loc("a", false), loc("pref", false), loc("b", true), loc("c", true)}},
      {"preferred in stock", {loc("a", true), loc("pref", true)}},
      {"nothing", {loc("a", false), loc("b", false)}},
  };
  ChooseDefaults(regions, [](const Location& l) { return l.name == "pref"; });
  auto marked = [](const Region& r) {
    std::string out;
    for (const auto& l : r.locations)
      if (l.is_default) out += l.name;
    return out;
  };
  EXPECT_EQ(marked(regions[0]), "b");
  EXPECT_EQ(marked(regions[1]), "pref");
  EXPECT_EQ(marked(regions[2]), "");
}

TEST(CatalogJsonTest, KeysInOrderAndListsNeverNull) {
  Catalog c;
  c.currency = "EUR";
  c.tax_included = true;
  c.categories = {{"regular_purpose", "Regular performance", ""}};
  Location l;
  l.name = "fsn1";
  l.server_types = {Type("cx22", 4, 451)};
  c.regions = {{"Europe", {Offer(l)}}, {"Empty", {}}};
  EXPECT_EQ(base::Dump(base::OrderedJson(c)),
            R"({"currency":"EUR","taxIncluded":true,"categories":[{"name":"regular_purpose","title":"Regular performance","note":""}],)"
            R"("regions":[{"name":"Europe","locations":[{"name":"fsn1","city":"","country":"","default":false,"ipv4MonthlyCents":0,)"
            R"("serverTypes":[{"name":"cx22","label":"","category":"","cpuOption":"","dedicated":false,"cores":0,"memoryGB":4.0,)"
            R"("diskGB":0,"monthlyCents":451,"trafficBytes":0,"available":true,"tooSmall":false}],)"
            R"("defaults":[{"size":"recommended","memoryGB":4.0,"serverType":"cx22"},)"
            R"({"size":"multiAgent","memoryGB":8.0,"serverType":""}]}]},{"name":"Empty","locations":[]}],"checkedAt":""})");
  Choice choice{"fsn1", "cx22"};
  base::OrderedJson j = choice;
  EXPECT_EQ(base::Dump(j), R"({"location":"fsn1","serverType":"cx22"})");
  EXPECT_EQ(j.get<Choice>(), choice);
}

}  // namespace
}  // namespace wl::servercatalog
