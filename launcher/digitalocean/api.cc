/*
 * Speaks DigitalOcean's HTTP API for the launcher: it builds the server catalog, and creates,
 * finds, observes and deletes droplets and SSH keys. Requests go through one cloudprovider client,
 * which turns refused replies into ApiError by way of Refusal; the methods then read the status
 * and id to tell a missing resource or a lacking permission from other failures. Replies are read
 * through a JsonReader that collects errors, so values count only after its Err has been checked.
 * Listings go through List, which follows the pages, and LocationOffer turns regions and sizes
 * into what the catalog shows.
 */
#include "launcher/digitalocean/api.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "base/encoding.h"
#include "base/text.h"
#include "launcher/cloudprovider/decimal.h"
#include "launcher/cloudprovider/request.h"
#include "common/formerrors/formerrors.h"

namespace wl::digitalocean {

using base::Json;
using base::JsonReader;
using cloudprovider::ReplyReader;

// The id is shown only together with a message; a reply that could not be read gives the status
// alone.
std::string ApiError::Text() const {
  if (message.empty()) return fmt::format("digitalocean answered {}", status);
  return fmt::format("digitalocean answered {}: {} ({})", status, message, id);
}

// Statuses 400 to 499 count as turned down. A 500 does not match, since it does not say that the
// request was refused.
bool ApiError::Matches(const base::Error& target) const {
  return target == cloudprovider::ErrTurnedDown() && status >= 400 && status <= 499;
}

namespace {

// Create puts this tag on each droplet. Find's query and Observe's comparison spell the same text
// out, so the three must change together.
constexpr char kTag[] = "wintrope-launcher";
// Ends a listing whose pages never end.
constexpr int64_t kMaxPages = 100;

// The first field is the key that SizeCategories maps to, and LocationOffer compares against
// "basic"; a renamed key has to change in all three places.
const std::vector<servercatalog::Category>& Categories() {
  static const std::vector<servercatalog::Category> c = {
      {"basic", "Basic", "Shared CPU"},
      {"general_purpose", "General Purpose", "Dedicated CPU"},
      {"cpu_optimized", "CPU-Optimized", "Dedicated CPU"},
      {"memory_optimized", "Memory-Optimized", "Dedicated CPU"},
      {"storage_optimized", "Storage-Optimized", "Dedicated CPU"},
  };
  return c;
}

// Keyed by the letters that begin a size's slug, as LocationOffer cuts them. A size whose letters
// are not listed here is left out of the catalog.
const std::map<std::string, std::string, std::less<>>& SizeCategories() {
  static const std::map<std::string, std::string, std::less<>> m = {
      {"s", "basic"},           {"g", "general_purpose"},  {"gd", "general_purpose"},
      {"c", "cpu_optimized"},   {"m", "memory_optimized"}, {"so", "storage_optimized"},
  };
  return m;
}

struct RegionGroup {
  const char* name;
  std::vector<std::string> prefixes;
};
// The order here is the order of the catalog's regions, and GetCatalog pairs its own groups with
// these by index.
const std::vector<RegionGroup>& RegionGroups() {
  static const std::vector<RegionGroup> g = {
      {"Europe", {"ams", "fra", "lon"}},
      {"North America", {"nyc", "sfo", "tor", "atl", "ric", "mkc", "mem"}},
      {"Asia-Pacific", {"sgp", "blr", "syd"}},
  };
  return g;
}

// "nyc3" without its trailing digits is "nyc"; a text made up only of such characters becomes
// empty.
std::string StripTrailing(std::string s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.pop_back();
  return s;
}

bool Preferred(const servercatalog::Location& l) {
  std::string p = StripTrailing(l.name, "0123456789");
  return p == "fra" || p == "nyc" || p == "sgp";
}

// A body that is not a JSON object, such as a proxy's HTML page, still gives an ApiError, with the
// status alone. The id and message are taken together or not at all.
base::Error Refusal(long status, std::string_view body) {
  std::string id, message;
  if (auto j = base::Parse(body); j && j->is_object()) {
    JsonReader r = ReplyReader();
    std::string i = r.Text(*j, "id"), m = r.Text(*j, "message");
    if (!r.Err()) id = std::move(i), message = std::move(m);
  }
  return base::Error(std::make_shared<ApiError>(status, std::move(id), std::move(message)));
}

// 100 × price, halves away from zero, on the price's decimal digits.
base::Result<int64_t> Cents(double price) {
  // Going through decimal digits keeps 4.35 at 435 cents; in binary 100 × 4.35 falls just below
  // 435, and a cast would cut it to 434.
  auto d = cloudprovider::Decimal::FromDouble(price);
  std::optional<int64_t> cents = d ? d->Cents() : std::nullopt;
  if (!cents) return base::Fail(fmt::format("price {} is out of range", price));
  return *cents;
}

// Only DigitalOcean's own "not found" says the resource is gone; any other
// 404 (a proxy, a moved route) leaves that open.
bool NotFound(const base::Error& err) {
  auto* api = base::As<ApiError>(err);
  return api && api->status == 404 && api->id == "not_found";
}

// Takes the first public address. A droplet without one gives "", which is no error; a misread
// stays in r for the caller to check.
std::string PublicIPv4(JsonReader& r, const Json& droplet) {
  for (const Json& n : r.Array(r.Object(droplet, "networks"), "v4")) {
    if (r.Text(n, "type") == "public") return r.Text(n, "ip_address");
  }
  return "";
}

// Holds no token and no account state: each call brings its own token, and the client is the only
// member.
class API final : public cloudprovider::API {
 public:
  API(std::string base, base::http::Client http)
      : c_(std::move(base), std::move(http),
           cloudprovider::Dialect{"reach DigitalOcean", "read DigitalOcean's response", Refusal}) {}

  cloudprovider::Profile GetProfile() const override {
    return {"digitalocean", "DigitalOcean", "the DigitalOcean Control Panel", "DigitalOcean account", "USD", false,
            false};
  }

  std::string Label(const std::string& type) const override { return type; }

  // One size per page keeps the probe small. Only a 403 becomes a message at the token field;
  // other failures, a 401 among them, go back unchanged.
  base::Error CheckToken(const base::Context& ctx, const std::string& token) const override {
    base::Error err = c_.Send(ctx, token, "GET", "/v2/sizes?per_page=1");
    auto* api = base::As<ApiError>(err);
    if (api && api->status == 403) {
      return formerrors::ForField("token",
                                  "This token can’t read DigitalOcean’s server sizes. Create one with Full Access, or "
                                  "with custom scopes that include sizes.");
    }
    return err;
  }

  base::Result<double> MemoryGB(const base::Context& ctx, const std::string& token,
                                const std::string& type) const override {
    auto sizes = List(ctx, token, "/v2/sizes", "sizes");
    if (!sizes) return base::Fail(sizes.error());
    JsonReader r = ReplyReader();
    for (const Json& s : *sizes) {
      if (r.Text(s, "slug") == type) {
        double mb = r.Number(s, "memory");
        if (r.Err()) return base::Fail(base::Wrap(r.Err(), "read DigitalOcean's sizes"));
        // The reply counts in megabytes: 2048 becomes 2.
        return mb / 1024;
      }
    }
    // Checked before the type is called gone, because a slug that could not be read might have
    // been the one looked for.
    if (r.Err()) return base::Fail(base::Wrap(r.Err(), "read DigitalOcean's sizes"));
    return base::Fail(formerrors::ForField(
        "serverType", base::English("DigitalOcean no longer offers {}. Choose another server.", type)));
  }

  base::Result<std::string> AddKey(const base::Context& ctx, const std::string& token, const std::string& name,
                                   const std::string& public_key) const override {
    auto j = c_.Do(ctx, token, "POST", "/v2/account/keys", Json{{"name", name}, {"public_key", public_key}});
    if (!j) return base::Fail(j.error());
    JsonReader r = ReplyReader();
    // Required, since a key without an id could not be observed or deleted later.
    int64_t id = r.RequiredInt(r.Object(*j, "ssh_key"), "id");
    if (r.Err()) return base::Fail(base::Wrap(r.Err(), "read DigitalOcean's response"));
    return std::to_string(id);
  }

  base::Result<cloudprovider::Created> Create(const base::Context& ctx, const std::string& token,
                                              const cloudprovider::NewServer& s) const override {
    // The key is sent as a number, so the stored text is parsed first; a bad one fails before any
    // request and creates nothing.
    auto key = cloudprovider::ParseID(s.key_id);
    if (!key) return base::Fail(fmt::format("invalid DigitalOcean SSH key {}", base::Quote(s.key_id)));
    Json body = {
        {"image", "ubuntu-26-04-x64"}, {"ipv6", true},
        {"name", s.name},              {"region", s.location},
        {"size", s.server_type},        {"ssh_keys", Json::array({*key})},
        {"tags", Json::array({kTag})}, {"user_data", s.user_data},
    };
    // Once this succeeds the droplet exists, even when reading the reply fails below. An error
    // from there on does not mean that nothing was created; Find can look it up by name.
    auto j = c_.Do(ctx, token, "POST", "/v2/droplets", body);
    if (!j) return base::Fail(j.error());
    JsonReader r = ReplyReader();
    const Json& d = r.Object(*j, "droplet");
    cloudprovider::Created out;
    out.id = std::to_string(r.RequiredInt(d, "id"));
    out.i_pv4 = PublicIPv4(r, d);
    out.city = r.Text(r.Object(d, "region"), "name");
    out.cores = r.Int(d, "vcpus");
    out.memory_gb = r.Number(d, "memory") / 1024;
    out.disk_gb = r.Int(d, "disk");
    double price = r.Number(r.Object(d, "size"), "price_monthly");
    // One check covers all the readings above, so nothing half-read leaves this method.
    if (r.Err()) return base::Fail(base::Wrap(r.Err(), "read DigitalOcean's response"));
    auto cents = Cents(price);
    if (!cents) return base::Fail(base::Wrap(cents.error(), "read DigitalOcean's response"));
    out.monthly_cents = *cents;
    return out;
  }

  base::Result<cloudprovider::Observed> Observe(const base::Context& ctx, const std::string& token,
                                                const std::string& id) const override {
    auto path = DropletPath(id);
    if (!path) return base::Fail(path.error());
    auto j = c_.Do(ctx, token, "GET", *path);
    if (!j) return base::Fail(Gone(j.error()));
    JsonReader r = ReplyReader();
    const Json& d = r.Object(*j, "droplet");
    cloudprovider::Observed out;
    // Any other status, such as "new" while the droplet is being set up, counts as not running.
    out.running = r.Text(d, "status") == "active";
    out.i_pv4 = PublicIPv4(r, d);
    out.name = r.Text(d, "name");
    for (const Json& tag : r.Array(d, "tags")) out.launchers = out.launchers || tag == "wintrope-launcher";
    if (r.Err()) return base::Fail(base::Wrap(r.Err(), "read DigitalOcean's response"));
    return out;
  }

  // Looks up a droplet and a key of the same name. A side without a match leaves its id empty,
  // which is a successful answer and not an error.
  base::Result<cloudprovider::Found> Find(const base::Context& ctx, const std::string& token,
                                          const std::string& name) const override {
    cloudprovider::Found out;
    // Both listings take the same steps, and target says which field of out receives the id.
    // Droplets are narrowed by tag in the query; keys are matched by name alone.
    for (auto [path, key, target] : {std::tuple{"/v2/droplets?tag_name=wintrope-launcher", "droplets", &out.server_id},
                                     std::tuple{"/v2/account/keys", "ssh_keys", &out.key_id}}) {
      auto items = List(ctx, token, path, key);
      if (!items) return base::Fail(items.error());
      JsonReader r = ReplyReader();
      for (const Json& item : *items) {
        if (r.Text(item, "name") == name) {
          int64_t id = r.Int(item, "id");
          // An unreadable id is not stored; the check after the loop reports it.
          if (!r.Err()) *target = std::to_string(id);
          break;
        }
      }
      if (r.Err()) return base::Fail(base::Wrap(r.Err(), fmt::format("read DigitalOcean's {}", key)));
    }
    return out;
  }

  // A droplet that is already missing comes back as ErrServerGone, so the caller can tell it from
  // a deletion made now. DeleteKey treats the same case as success.
  base::Error DeleteServer(const base::Context& ctx, const std::string& token, const std::string& id) const override {
    auto path = DropletPath(id);
    if (!path) return path.error();
    return Gone(c_.Send(ctx, token, "DELETE", *path));
  }

  base::Result<cloudprovider::ObservedKey> ObserveKey(const base::Context& ctx, const std::string& token,
                                                      const std::string& id) const override {
    if (!cloudprovider::ParseID(id))
      return base::Fail(fmt::format("invalid DigitalOcean SSH key {}", base::Quote(id)));
    auto j = c_.Do(ctx, token, "GET", "/v2/account/keys/" + base::PercentEncode(id));
    // A missing key is an answer here, with exists left false, where Observe reports a missing
    // droplet as an error.
    if (!j && NotFound(j.error())) return cloudprovider::ObservedKey{};
    if (!j) return base::Fail(j.error());
    JsonReader r = ReplyReader();
    // The reply is not asked for a tag, so launchers is true for any key that exists; a caller
    // that needs more certainty has the name to compare.
    cloudprovider::ObservedKey out{.exists = true, .name = r.Text(r.Object(*j, "ssh_key"), "name"), .launchers = true};
    if (r.Err()) return base::Fail(base::Wrap(r.Err(), "read DigitalOcean's response"));
    return out;
  }

  base::Error DeleteKey(const base::Context& ctx, const std::string& token, const std::string& id) const override {
    if (!cloudprovider::ParseID(id))
      return base::New(fmt::format("invalid DigitalOcean SSH key {}", base::Quote(id)));
    base::Error err = c_.Send(ctx, token, "DELETE", "/v2/account/keys/" + base::PercentEncode(id));
    // Deleting a key that is already gone counts as done, so the call can be repeated.
    if (NotFound(err)) return base::Error();
    return err;
  }

  // Rewords a refusal to create a server for the user. Errors it does not recognize, including
  // those that never got an answer from the API, pass through unchanged.
  base::Error Refused(const base::Error& err, const std::string& type) const override {
    auto* api = base::As<ApiError>(err);
    if (!api) return err;
    if (api->status == 403) {
      return formerrors::FormWide(
          "This DigitalOcean token can’t create servers. Create one with Full Access, or with custom scopes for "
          "droplets, SSH keys and tags, and connect DigitalOcean again.");
    }
    // A 422 also covers other invalid requests, so the wording decides; it is lowered first, and
    // "Size is Not Available" matches too.
    if (api->status == 422 && base::AsciiLower(api->message).find("not available") != std::string::npos) {
      return formerrors::ForField("serverType", base::English("DigitalOcean has no {} left there right now.", type));
    }
    return err;
  }

  base::Result<servercatalog::Catalog> GetCatalog(const base::Context& ctx, const std::string& token) const override {
    auto regions = List(ctx, token, "/v2/regions", "regions");
    if (!regions) return base::Fail(regions.error());
    auto sizes = List(ctx, token, "/v2/sizes", "sizes");
    if (!sizes) return base::Fail(sizes.error());

    JsonReader r = ReplyReader();
    std::vector<servercatalog::Region> groups;
    // One group for each entry of RegionGroups, in the same order, because the search below uses
    // one index for both.
    for (const RegionGroup& g : RegionGroups()) groups.push_back({g.name, {}});
    std::vector<servercatalog::Region> own;
    for (const Json& region : *regions) {
      if (!r.Bool(region, "available")) continue;
      auto offer = LocationOffer(region, *sizes);
      if (!offer) return base::Fail(offer.error());
      // "nyc3" gives "nyc" and lands in North America. A prefix in no group becomes a region of
      // its own, named after the city, so a new data center still shows up.
      std::string prefix = StripTrailing(offer->name, "0123456789");
      bool placed = false;
      for (size_t i = 0; i < groups.size() && !placed; ++i) {
        const auto& prefixes = RegionGroups()[i].prefixes;
        if (std::find(prefixes.begin(), prefixes.end(), prefix) != prefixes.end()) {
          groups[i].locations.push_back(*offer);
          placed = true;
        }
      }
      if (!placed) own.push_back({offer->city, {std::move(*offer)}});
    }
    // An unreadable "available" may have made the loop skip a region, so the reader's error has to
    // be checked before the catalog is built.
    if (r.Err()) return base::Fail(base::Wrap(r.Err(), "read DigitalOcean's regions"));

    servercatalog::Catalog cat;
    cat.currency = "USD";
    cat.tax_included = false;
    cat.categories = Categories();
    for (auto& g : groups) {
      if (g.locations.empty()) continue;
      // A stable sort keeps locations with equal city names in the order of the reply.
      std::stable_sort(g.locations.begin(), g.locations.end(),
                       [](const servercatalog::Location& a, const servercatalog::Location& b) { return a.city < b.city; });
      cat.regions.push_back(std::move(g));
    }
    // Regions outside the fixed groups come last, in the order of the reply.
    for (auto& o : own) cat.regions.push_back(std::move(o));
    // Runs on the finished list, after empty groups are dropped and locations are sorted.
    servercatalog::ChooseDefaults(cat.regions, Preferred);
    return cat;
  }

 private:
  // The id becomes part of a request path, so one that ParseID does not accept fails here and no
  // request is sent.
  static base::Result<std::string> DropletPath(const std::string& id) {
    if (!cloudprovider::ParseID(id))
      return base::Fail(fmt::format("invalid DigitalOcean droplet id {}", base::Quote(id)));
    return "/v2/droplets/" + base::PercentEncode(id);
  }

  // Turns only DigitalOcean's own "not found" into ErrServerGone; success and other errors pass
  // through.
  static base::Error Gone(base::Error err) {
    if (NotFound(err)) return cloudprovider::ErrServerGone();
    return err;
  }

  // Collects the items of all pages of a listing. With 450 items and 200 to a page it holds 200,
  // then 400, then 450, and stops after the third page. A failure on any page fails the whole
  // listing, so a caller never takes a part for the whole.
  base::Result<std::vector<Json>> List(const base::Context& ctx, const std::string& token, const std::string& path,
                                       const std::string& key) const {
    std::vector<Json> items;
    // Declared outside the loop, so the limit applies to all pages together.
    cloudprovider::ListingBudget budget;
    // Find's droplet path already has a query, so the paging parameters join it with "&".
    const char* sep = path.find('?') == std::string::npos ? "?" : "&";
    for (int64_t page = 1;; ++page) {
      if (page > kMaxPages) return base::Fail("read DigitalOcean's pages: too many pages");
      auto reply = c_.GetPage(ctx, token, fmt::format("{}{}per_page=200&page={}", path, sep, page));
      if (!reply) return base::Fail(reply.error());
      Json* j = &reply->reply;
      // A missing key is an error, while a null under the key counts as an empty list.
      if (!j->contains(key)) return base::Fail(fmt::format("read DigitalOcean's {}: the reply has no {}", key, key));
      Json& list = (*j)[key];
      if (!list.is_null() && !list.is_array())
        return base::Fail(fmt::format("read DigitalOcean's {}: not a list", key));
      size_t got = list.is_array() ? list.size() : 0;
      if (base::Error e = budget.Take(got, reply->bytes))
        return base::Fail(base::Wrap(e, fmt::format("read DigitalOcean's {}", key)));
      for (size_t i = 0; i < got; ++i) {
        if (!list[i].is_object())
          return base::Fail(fmt::format("read DigitalOcean's {}: an item is not an object", key));
        items.push_back(std::move(list[i]));  // a copy would be a second walk through the whole item
      }
      // Without "meta" the total stays 0 and the listing ends after its first page.
      int64_t total = 0;
      if (auto meta = j->find("meta"); meta != j->end()) {
        JsonReader r = ReplyReader();
        total = r.Int(*meta, "total");
        if (r.Err()) return base::Fail(base::Wrap(r.Err(), "read DigitalOcean's pages"));
      }
      // An empty page ends the listing even when the total promises more; otherwise the loop would
      // go on to the page limit.
      if (got == 0 || static_cast<int64_t>(items.size()) >= total) break;
    }
    return items;
  }

  // Pairs one region with the sizes that belong to it. A single unreadable size fails the whole
  // location, and with it the catalog.
  static base::Result<servercatalog::Location> LocationOffer(const Json& region, const std::vector<Json>& sizes) {
    JsonReader r = ReplyReader();
    servercatalog::Location l;
    l.name = r.Text(region, "slug");
    l.city = r.Text(region, "name");
    const Json& listed_slugs = r.Array(region, "sizes");
    auto holds = [](const Json& list, const std::string& s) {
      return std::any_of(list.begin(), list.end(), [&](const Json& v) { return v.is_string() && v == s; });
    };
    for (const Json& size : sizes) {
      std::string slug = r.Text(size, "slug");
      // "s-1vcpu-1gb" is cut to "s", and "so1_5-2vcpu-16gb" to "so1_5" and then "so". A slug
      // without a dash is taken whole before the trailing characters go.
      std::string prefix = StripTrailing(slug.substr(0, slug.find('-')), "0123456789_");
      auto cat = SizeCategories().find(prefix);
      if (cat == SizeCategories().end()) continue;
      bool listed = holds(listed_slugs, slug);
      // A size can be named by the region, by its own "regions", or by neither. Only the last case
      // is skipped; a size that the region itself does not list is kept but marked unavailable
      // below.
      if (!listed && !holds(r.Array(size, "regions"), l.name)) continue;
      servercatalog::ServerType t;
      t.name = slug;
      t.category = cat->second;
      t.dedicated = t.category != "basic";
      t.cores = r.Int(size, "vcpus");
      t.memory_gb = r.Number(size, "memory") / 1024;
      t.disk_gb = r.Int(size, "disk");
      double price = r.Number(size, "price_monthly");
      // The factor is 2 to the 40th, so a transfer of 0.5 becomes 549755813888 bytes.
      double traffic = r.Number(size, "transfer") * 1099511627776.0;
      t.available = listed && r.Bool(size, "available");
      std::string description = r.Text(size, "description");
      if (r.Err()) return base::Fail(base::Wrap(r.Err(), "read DigitalOcean's sizes"));
      // A cast of a double beyond int64 is undefined; such a reply is unreadable.
      if (!(traffic >= 0 && traffic < 9223372036854775808.0))
        return base::Fail(fmt::format("read DigitalOcean's sizes: transfer of {} is out of range", slug));
      // The value is now at least 0 and below 2 to the 63rd. NaN was turned away as well, because
      // the test above is a negated one and comparisons with NaN are false.
      t.traffic_bytes = static_cast<int64_t>(traffic);
      auto cents = Cents(price);
      if (!cents) return base::Fail(base::Wrap(cents.error(), "read DigitalOcean's sizes"));
      t.monthly_cents = *cents;
      // Basic sizes differ by processor, read from the slug's ending: "s-2vcpu-4gb-amd" is
      // "Premium AMD" and "s-1vcpu-1gb" is "Regular". Only this category sets cpu_option; the
      // others show DigitalOcean's description as their label.
      if (t.category == "basic") {
        if (base::HasPrefix(slug, "s-") && base::HasSuffix(slug, "-amd")) {
          t.label = "Premium AMD";
        } else if (base::HasPrefix(slug, "s-") && base::HasSuffix(slug, "-intel")) {
          t.label = "Premium Intel";
        } else if (base::HasPrefix(slug, "s-")) {
          t.label = "Regular";
        } else {
          t.label = description;
        }
        t.cpu_option = t.label;
      } else {
        t.label = description;
      }
      l.server_types.push_back(std::move(t));
    }
    return servercatalog::Offer(std::move(l));
  }

  cloudprovider::Client c_;
};

}  // namespace

// An empty base selects kDefaultBase, and no client selects a default one, so a caller can point
// the API at another server or transport.
std::unique_ptr<cloudprovider::API> NewAPI(std::string base, std::optional<base::http::Client> http) {
  return std::make_unique<API>(base.empty() ? kDefaultBase : std::move(base),
                               http ? std::move(*http) : base::http::Client{});
}

}  // namespace wl::digitalocean
