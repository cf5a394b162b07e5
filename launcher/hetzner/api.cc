/*
 * Speaks Hetzner's REST API on behalf of the launcher's provider interface: it creates, observes,
 * finds and deletes servers and SSH keys, and builds the catalog of locations, server types and
 * prices. Requests go through one shared client, which is handed Refusal for building errors, so
 * that later steps can look for an ApiError and its code. Replies are read through a JsonReader
 * that collects its error, so a method makes a run of reads and must check Err() before it trusts
 * the values. The token comes with each call and is not kept in a member.
 */
#include "launcher/hetzner/api.h"

#include <fmt/format.h>

#include <map>
#include <utility>

#include "base/encoding.h"
#include "base/text.h"
#include "launcher/cloudprovider/decimal.h"
#include "launcher/cloudprovider/request.h"
#include "common/formerrors/formerrors.h"

namespace wl::hetzner {

using base::Json;
using base::JsonReader;
using cloudprovider::ReplyReader;

std::string ApiError::Text() const {
  // Without a message the code is left out too, and the text is just "hetzner answered 502".
  if (message.empty()) return fmt::format("hetzner answered {}", status);
  return fmt::format("hetzner answered {}: {} ({})", status, message, code);
}

bool ApiError::Matches(const base::Error& target) const {
  // The whole range from 400 to 499 counts as turned down, 404 and 429 included. A 500 does not
  // match.
  return target == cloudprovider::ErrTurnedDown() && status >= 400 && status <= 499;
}

namespace {

// Ends a listing whose pages never end.
constexpr int64_t kMaxPages = 1000;

// Observe and ObserveKey compare against the same pair, written out there as literals. A change
// here alone would make the launcher stop recognising the servers and keys it creates.
const Json& LauncherLabels() {
  static const Json labels = {{"managed-by", "wintrope-launcher"}};
  return labels;
}

const std::vector<servercatalog::Category>& Categories() {
  static const std::vector<servercatalog::Category> c = {
      {"cost_optimized", "Cost-optimized", "Limited availability"},
      {"regular_purpose", "Regular performance", ""},
      {"general_purpose", "Dedicated CPU", ""},
  };
  return c;
}

// Keyed by the part of a network zone before its first hyphen. GetCatalog falls back to a city's
// name for a zone that is not listed.
const std::map<std::string, std::string, std::less<>>& ZoneRegions() {
  static const std::map<std::string, std::string, std::less<>> z = {{"eu", "Europe"}, {"us", "United States"}};
  return z;
}

// The body may be anything, such as a proxy's HTML page. The status is kept in every case, while
// code and message stay empty unless the body has Hetzner's form; a 404 without a code is then not
// taken for "not found".
base::Error Refusal(long status, std::string_view body) {
  std::string code, message;
  if (auto j = base::Parse(body); j && j->is_object()) {
    JsonReader r = ReplyReader();
    const Json& e = r.Object(*j, "error");
    std::string c = r.Text(e, "code"), m = r.Text(e, "message");
    // Both or neither: a code read beside a malformed message is dropped as well.
    if (!r.Err()) code = std::move(c), message = std::move(m);
  }
  return base::Error(std::make_shared<ApiError>(status, std::move(code), std::move(message)));
}

base::Result<int64_t> ToCents(std::string_view text) {
  auto d = cloudprovider::Decimal::Parse(text);
  // Text that is no decimal and a decimal without a value in cents both end up empty here, and are
  // reported by the same error with the text quoted.
  std::optional<int64_t> cents = d ? d->Cents() : std::nullopt;
  if (!cents) return base::Fail(fmt::format("hetzner sent an invalid price {}", base::Quote(text)));
  return *cents;
}

// A failed read is recorded in r, not returned, so callers check r before they parse the text. The
// gross price includes tax, which is what the catalog's tax_included flag states.
std::string Gross(JsonReader& r, const Json& price) { return r.Text(r.Object(price, "price_monthly"), "gross"); }

// Only Hetzner's own "not found" says the resource is gone; any other 404
// (a proxy, a moved route) leaves that open.
bool NotFound(const base::Error& err) {
  // Also called with the empty error of a successful delete, where the answer has to be false.
  auto* api = base::As<ApiError>(err);
  return api && api->status == 404 && api->code == "not_found";
}

class API final : public cloudprovider::API {
 public:
  API(std::string base, base::http::Client http)
      : c_(std::move(base), std::move(http),
           cloudprovider::Dialect{"reach Hetzner", "read Hetzner's response", Refusal}) {}

  cloudprovider::Profile GetProfile() const override {
    return {"hetzner", "Hetzner", "the Hetzner Console", "Hetzner project", "EUR", true, true};
  }

  std::string Label(const std::string& type) const override { return base::AsciiUpper(type); }

  // Success shows that the token may read. A missing right to write only comes up at the first
  // write, and Refused words it then.
  base::Error CheckToken(const base::Context& ctx, const std::string& token) const override {
    return c_.Send(ctx, token, "GET", "/v1/locations");
  }

  base::Result<double> MemoryGB(const base::Context& ctx, const std::string& token,
                                const std::string& type) const override {
    auto j = c_.Do(ctx, token, "GET", "/v1/server_types?name=" + base::PercentEncode(type));
    if (!j) return base::Fail(j.error());
    JsonReader r = ReplyReader();
    const Json& types = r.Array(*j, "server_types");
    double gb = types.empty() ? 0 : r.Number(types[0], "memory");
    // Checked before the empty list: a malformed reply could otherwise be reported as a server
    // type that Hetzner no longer offers.
    if (r.Err()) return base::Fail(base::Wrap(r.Err(), "read Hetzner's response"));
    if (types.empty()) {
      return base::Fail(formerrors::ForField(
          "serverType", base::English("Hetzner no longer offers {}. Choose another server.", base::AsciiUpper(type))));
    }
    return gb;
  }

  base::Result<std::string> AddKey(const base::Context& ctx, const std::string& token, const std::string& name,
                                   const std::string& public_key) const override {
    Json body = {{"labels", LauncherLabels()}, {"name", name}, {"public_key", public_key}};
    auto j = c_.Do(ctx, token, "POST", "/v1/ssh_keys", body);
    if (!j) return base::Fail(j.error());
    JsonReader r = ReplyReader();
    // The key may already exist at Hetzner when its id cannot be read, so an error from here does
    // not prove that nothing was created. Find can look it up by name.
    int64_t id = r.RequiredInt(r.Object(*j, "ssh_key"), "id");
    if (r.Err()) return base::Fail(base::Wrap(r.Err(), "read Hetzner's response"));
    return std::to_string(id);
  }

  base::Result<cloudprovider::Created> Create(const base::Context& ctx, const std::string& token,
                                              const cloudprovider::NewServer& s) const override {
    // The id is kept as text but sent as a number, "123" becoming [123]. Parsing it first means
    // that a bad id fails before anything is created.
    auto key = cloudprovider::ParseID(s.key_id);
    if (!key) return base::Fail(fmt::format("invalid Hetzner SSH key {}", base::Quote(s.key_id)));
    Json body = {
        {"image", "ubuntu-26.04"},
        {"labels", LauncherLabels()},
        {"location", s.location},
        {"name", s.name},
        {"public_net", {{"enable_ipv4", true}, {"enable_ipv6", true}}},
        {"server_type", s.server_type},
        {"ssh_keys", Json::array({*key})},
        {"start_after_create", true},
        {"user_data", s.user_data},
    };
    auto j = c_.Do(ctx, token, "POST", "/v1/servers", body);
    if (!j) return base::Fail(j.error());
    JsonReader r = ReplyReader();
    const Json& server = r.Object(*j, "server");
    cloudprovider::Created out;
    out.id = std::to_string(r.RequiredInt(server, "id"));
    out.i_pv4 = r.Text(r.Object(r.Object(server, "public_net"), "ipv4"), "ip");
    out.city = r.Text(r.Object(server, "location"), "city");
    // The datacenter's location is consulted only when the server's own location gave no city.
    if (out.city.empty()) out.city = r.Text(r.Object(r.Object(server, "datacenter"), "location"), "city");
    const Json& type = r.Object(server, "server_type");
    out.cores = r.Int(type, "cores");
    out.memory_gb = r.Number(type, "memory");
    out.disk_gb = r.Int(type, "disk");
    // Stays empty when no price is listed for the chosen location, in which case monthly_cents
    // keeps its default.
    std::optional<std::string> gross;
    for (const Json& p : r.Array(type, "prices")) {
      if (r.Text(p, "location") == s.location) gross = Gross(r, p);
    }
    if (r.Err()) return base::Fail(base::Wrap(r.Err(), "read Hetzner's response"));
    // The server exists by now: a price we cannot read must not undo that.
    if (gross) {
      if (auto cents = ToCents(*gross)) out.monthly_cents = *cents;
    }
    return out;
  }

  base::Result<cloudprovider::Observed> Observe(const base::Context& ctx, const std::string& token,
                                                const std::string& id) const override {
    auto path = ServerPath(id);
    if (!path) return base::Fail(path.error());
    auto j = c_.Do(ctx, token, "GET", *path);
    // Hetzner's own "not found" becomes ErrServerGone, and other errors pass unchanged, so the
    // caller can tell a deleted server from one it could not ask about.
    if (!j) return base::Fail(Gone(j.error()));
    JsonReader r = ReplyReader();
    const Json& server = r.Object(*j, "server");
    cloudprovider::Observed out;
    // Any other status, including one that is starting or stopping, counts as not running.
    out.running = r.Text(server, "status") == "running";
    out.i_pv4 = r.Text(r.Object(r.Object(server, "public_net"), "ipv4"), "ip");
    out.name = r.Text(server, "name");
    out.launchers = r.Text(r.Object(server, "labels"), "managed-by") == "wintrope-launcher";
    if (r.Err()) return base::Fail(base::Wrap(r.Err(), "read Hetzner's response"));
    return out;
  }

  // Looks for a server and for a key under the same name. An id left empty in the result means
  // that no single match was found, which is not an error.
  base::Result<cloudprovider::Found> Find(const base::Context& ctx, const std::string& token,
                                          const std::string& name) const override {
    cloudprovider::Found out;
    for (auto [member, target] : {std::pair{"servers", &out.server_id}, std::pair{"ssh_keys", &out.key_id}}) {
      auto j = c_.Do(ctx, token, "GET", fmt::format("/v1/{}?name={}", member, base::PercentEncode(name)));
      if (!j) return base::Fail(j.error());
      JsonReader r = ReplyReader();
      const Json* items = j->is_object() ? r.Member(*j, member) : nullptr;
      // A reply without the list is an error and not an empty result, since the caller would
      // otherwise conclude that nothing of that name exists.
      if (!items || !items->is_array()) return base::Fail(fmt::format("read Hetzner's {}: no list", member));
      // Several matches are treated like none: the id stays empty rather than naming an arbitrary
      // one of them.
      if (items->size() == 1) {
        int64_t id = r.Int((*items)[0], "id");
        if (r.Err()) return base::Fail(base::Wrap(r.Err(), fmt::format("read Hetzner's {}", member)));
        *target = std::to_string(id);
      }
    }
    return out;
  }

  base::Error DeleteServer(const base::Context& ctx, const std::string& token, const std::string& id) const override {
    auto path = ServerPath(id);
    if (!path) return path.error();
    // A server that is already gone is answered with ErrServerGone, not with success; DeleteKey
    // differs in this.
    return Gone(c_.Send(ctx, token, "DELETE", *path));
  }

  base::Result<cloudprovider::ObservedKey> ObserveKey(const base::Context& ctx, const std::string& token,
                                                      const std::string& id) const override {
    if (!cloudprovider::ParseID(id)) return base::Fail(fmt::format("invalid Hetzner SSH key {}", base::Quote(id)));
    auto j = c_.Do(ctx, token, "GET", "/v1/ssh_keys/" + base::PercentEncode(id));
    // Must come before the general error return: a key that is gone is a valid observation, with
    // exists left false.
    if (!j && NotFound(j.error())) return cloudprovider::ObservedKey{};
    if (!j) return base::Fail(j.error());
    JsonReader r = ReplyReader();
    const Json& key = r.Object(*j, "ssh_key");
    cloudprovider::ObservedKey out{.exists = true, .name = r.Text(key, "name")};
    out.launchers = r.Text(r.Object(key, "labels"), "managed-by") == "wintrope-launcher";
    if (r.Err()) return base::Fail(base::Wrap(r.Err(), "read Hetzner's response"));
    return out;
  }

  base::Error DeleteKey(const base::Context& ctx, const std::string& token, const std::string& id) const override {
    if (!cloudprovider::ParseID(id)) return base::New(fmt::format("invalid Hetzner SSH key {}", base::Quote(id)));
    base::Error err = c_.Send(ctx, token, "DELETE", "/v1/ssh_keys/" + base::PercentEncode(id));
    // A key that is already gone counts as deleted, so the call can be repeated after an
    // interrupted attempt.
    if (NotFound(err)) return base::Error();
    return err;
  }

  // Rewords the refusals a user can act on as form errors. An error that is no ApiError, such as a
  // failed connection, and a code not listed here are handed back as they came.
  base::Error Refused(const base::Error& err, const std::string& type) const override {
    auto* api = base::As<ApiError>(err);
    if (!api) return err;
    // A read-only token's writes are answered "token_readonly"; "forbidden"
    // names missing rights in general.
    if (api->code == "forbidden" || api->code == "token_readonly") {
      return formerrors::FormWide(
          "This Hetzner token can only read. Create one with Read & Write access and connect Hetzner again.");
    }
    // Tied to the serverType field, because choosing another server is what helps here.
    if (api->code == "resource_unavailable" || api->code == "placement_error") {
      return formerrors::ForField("serverType",
                                  base::English("Hetzner has no {} left there right now.", base::AsciiUpper(type)));
    }
    return err;
  }

  // All three replies are fetched before anything is built, and one failure fails the whole
  // catalog, so a partial one is not returned. IPv4 prices are gathered first, because
  // LocationOffer needs them for each location.
  base::Result<servercatalog::Catalog> GetCatalog(const base::Context& ctx, const std::string& token) const override {
    auto locations = List(ctx, token, "/v1/locations", "locations");
    if (!locations) return base::Fail(locations.error());
    auto types = List(ctx, token, "/v1/server_types", "server_types");
    if (!types) return base::Fail(types.error());
    auto pricing = c_.Do(ctx, token, "GET", "/v1/pricing");
    if (!pricing) return base::Fail(pricing.error());

    JsonReader r = ReplyReader();
    const Json& p = r.Object(*pricing, "pricing");
    servercatalog::Catalog cat;
    cat.currency = r.Text(p, "currency");
    cat.tax_included = true;
    cat.categories = Categories();
    // Cents per month by location name. Should a location be listed twice, the later price counts.
    std::map<std::string, int64_t> ipv4;
    for (const Json& ip : r.Array(p, "primary_ips")) {
      if (r.Text(ip, "type") != "ipv4") continue;
      for (const Json& price : r.Array(ip, "prices")) {
        std::string gross = Gross(r, price);
        // Leaves the inner loop before ToCents can report unread text as an invalid price. The
        // check after both loops returns the reader's error.
        if (r.Err()) break;
        auto cents = ToCents(gross);
        if (!cents) return base::Fail(cents.error());
        ipv4[r.Text(price, "location")] = *cents;
      }
    }
    if (r.Err()) return base::Fail(base::Wrap(r.Err(), "read Hetzner's response"));

    // Holds indexes into cat.regions rather than pointers, since push_back may move the regions to
    // new storage.
    std::map<std::string, size_t> zone_region;
    for (const Json& loc : *locations) {
      auto offer = LocationOffer(loc, ipv4, *types);
      if (!offer) return base::Fail(offer.error());
      std::string zone = r.Text(loc, "network_zone");
      // "us-east" and "us-west" both become "us" and share one region. Without a hyphen find gives
      // npos and the zone is kept whole.
      zone = zone.substr(0, zone.find('-'));
      auto it = zone_region.find(zone);
      if (it == zone_region.end()) {
        auto named = ZoneRegions().find(zone);
        // An unlisted zone takes the city of the first location seen in it, and later locations of
        // that zone join under that name. This reads the offer, so it has to stay ahead of the
        // move below.
        cat.regions.push_back({named != ZoneRegions().end() ? named->second : offer->city, {}});
        it = zone_region.emplace(zone, cat.regions.size() - 1).first;
      }
      cat.regions[it->second].locations.push_back(std::move(*offer));
    }
    if (r.Err()) return base::Fail(base::Wrap(r.Err(), "read Hetzner's locations"));
    servercatalog::ChooseDefaults(cat.regions, [](const servercatalog::Location& l) { return l.name == "fsn1"; });
    return cat;
  }

 private:
  // An id that ParseID refuses fails here, before it can become part of a path that is read or
  // deleted.
  static base::Result<std::string> ServerPath(const std::string& id) {
    if (!cloudprovider::ParseID(id)) return base::Fail(fmt::format("invalid Hetzner server id {}", base::Quote(id)));
    return "/v1/servers/" + base::PercentEncode(id);
  }

  static base::Error Gone(base::Error err) {
    if (NotFound(err)) return cloudprovider::ErrServerGone();
    return err;
  }

  // Follows next_page until a reply has no meta or names no further page, and returns the items of
  // all pages together. An error on a later page discards what was gathered before it.
  base::Result<std::vector<Json>> List(const base::Context& ctx, const std::string& token, const std::string& path,
                                       const std::string& key) const {
    std::vector<Json> items;
    cloudprovider::ListingBudget budget;
    int64_t page = 1;
    // Counts requests, not page numbers, which may skip. The 1000th request is still sent; the
    // limit fails the listing in place of the next one.
    for (int64_t pages = 0;; ++pages) {
      if (pages == kMaxPages) return base::Fail("read Hetzner's pages: too many pages");
      auto got = c_.GetPage(ctx, token, fmt::format("{}?per_page=50&page={}", path, page));
      if (!got) return base::Fail(got.error());
      Json* j = &got->reply;
      // Also catches a reply that is not an object, for which contains is false, so the subscript
      // below is applied only to an object that has the key.
      if (!j->contains(key)) return base::Fail(fmt::format("read Hetzner's {}: the reply has no {}", key, key));
      Json& list = (*j)[key];
      if (!list.is_null() && !list.is_array())
        return base::Fail(fmt::format("read Hetzner's {}: not a list", key));
      // Charged before the items are moved out, so a page beyond the budget adds nothing. A null
      // list counts as no items, but its bytes still count.
      if (base::Error e = budget.Take(list.is_array() ? list.size() : 0, got->bytes))
        return base::Fail(base::Wrap(e, fmt::format("read Hetzner's {}", key)));
      if (list.is_array()) {
        for (Json& item : list) {
          if (!item.is_object()) return base::Fail(fmt::format("read Hetzner's {}: an item is not an object", key));
          items.push_back(std::move(item));  // a copy would be a second walk through the whole item
        }
      }
      auto meta = j->find("meta");
      if (meta == j->end()) break;
      JsonReader r = ReplyReader();
      int64_t next = r.Int(r.Object(*meta, "pagination"), "next_page");
      if (r.Err()) return base::Fail(base::Wrap(r.Err(), "read Hetzner's pages"));
      if (next == 0) break;
      // A page that points back would repeat the listing for ever.
      if (next <= page) return base::Fail(fmt::format("read Hetzner's pages: next page {} after page {}", next, page));
      page = next;
    }
    return items;
  }

  // Joins one location with the server types sold there. A type is listed when it is x86, not
  // deprecated, and has both a location entry without deprecation and a price for this location.
  static base::Result<servercatalog::Location> LocationOffer(const Json& loc, const std::map<std::string, int64_t>& ipv4,
                                                            const std::vector<Json>& types) {
    JsonReader r = ReplyReader();
    servercatalog::Location l;
    l.name = r.Text(loc, "name");
    l.city = r.Text(loc, "city");
    l.country = r.Text(loc, "country");
    if (auto it = ipv4.find(l.name); it != ipv4.end()) l.i_pv4_monthly_cents = it->second;
    for (const Json& t : types) {
      if (r.Text(t, "architecture") != "x86" || r.Bool(t, "deprecated")) continue;
      // This and price point into t and are used only within this turn of the loop.
      const Json* here = nullptr;
      for (const Json& e : r.Array(t, "locations")) {
        if (r.Text(e, "name") == l.name && !r.Member(e, "deprecation")) {
          here = &e;
          break;
        }
      }
      const Json* price = nullptr;
      for (const Json& p : r.Array(t, "prices")) {
        if (r.Text(p, "location") == l.name) {
          price = &p;
          break;
        }
      }
      // A type not sold here is ordinary and is passed over without an error.
      if (!here || !price) continue;
      servercatalog::ServerType st;
      st.name = r.Text(t, "name");
      st.label = base::AsciiUpper(st.name);
      // Kept in Hetzner's spelling and not compared with Categories() here.
      st.category = r.Text(t, "category");
      st.dedicated = r.Text(t, "cpu_type") == "dedicated";
      st.cores = r.Int(t, "cores");
      st.memory_gb = r.Number(t, "memory");
      st.disk_gb = r.Int(t, "disk");
      std::string gross = Gross(r, *price);
      st.traffic_bytes = r.Int(*price, "included_traffic");
      // A type that is sold out stays in the list and is only marked, unlike a deprecated one,
      // which is left out.
      st.available = r.Bool(*here, "available");
      // Comes before ToCents, so that a missing price text is reported as an unreadable reply and
      // not as an invalid price.
      if (r.Err()) return base::Fail(base::Wrap(r.Err(), "read Hetzner's server_types"));
      auto cents = ToCents(gross);
      if (!cents) return base::Fail(cents.error());
      st.monthly_cents = *cents;
      l.server_types.push_back(std::move(st));
    }
    // The check inside the loop runs only for types that are kept. This one catches a read that
    // failed on a type that was passed over.
    if (r.Err()) return base::Fail(base::Wrap(r.Err(), "read Hetzner's server_types"));
    return servercatalog::Offer(std::move(l));
  }

  cloudprovider::Client c_;
};

}  // namespace

// An empty base selects kDefaultBase, and without a client a default one is made. Both arguments
// are moved from when given.
std::unique_ptr<cloudprovider::API> NewAPI(std::string base, std::optional<base::http::Client> http) {
  return std::make_unique<API>(base.empty() ? kDefaultBase : std::move(base),
                               http ? std::move(*http) : base::http::Client{});
}

}  // namespace wl::hetzner
