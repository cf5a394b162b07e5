// CloudProviderService: the cloud accounts as the interface calls them. Each
// method but Servers picks the account of a provider key and makes one call
// into it; Servers joins the records of every account. A failure is logged
// once, by the one failure line that names the provider key (never a token,
// which only SaveToken carries).
//
// The map of accounts is fixed before the window runs and then only read;
// the service takes no lock of its own. The accounts guard themselves (a
// second creation in one account is refused by it, a check of an
// unconfirmed server waits for its settling). Safe for concurrent calls.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "launcher/cloudprovider/account.h"
#include "launcher/servercatalog/catalog.h"
#include "shell/record.h"
#include "shell/service.h"

namespace wl::cloudprovider::bridge {

// The accounts by provider key ("hetzner", "digitalocean"); they outlive the
// service.
using Accounts = std::map<std::string, Account*, std::less<>>;

class Service {
 public:
  explicit Service(Accounts accounts) : accounts_(std::move(accounts)) {}

  // Whether the account holds a token.
  base::Result<cloudprovider::Status> GetStatus(const std::string& key) const;
  base::Error SaveToken(const base::Context& ctx, const std::string& key, const std::string& token) const;
  // Cached by the account; refresh asks the provider again.
  base::Result<servercatalog::Catalog> Catalog(const base::Context& ctx, const std::string& key, bool refresh) const;
  base::Error Choose(const std::string& key, const servercatalog::Choice& choice) const;
  // The saved choice; both fields empty when there is none.
  base::Result<servercatalog::Choice> GetChoice(const std::string& key) const;
  // The id of the remote server the created server was handed to.
  base::Result<std::string> CreateServer(const base::Context& ctx, const std::string& key,
                                         const std::string& location, const std::string& server_type) const;
  base::Error CheckUnconfirmed(const base::Context& ctx, const std::string& key, const std::string& name) const;
  base::Error ForgetUnconfirmed(const base::Context& ctx, const std::string& key, const std::string& name) const;
  // The records of every account, by name in byte order. Never fails.
  std::vector<Server> Servers() const;

  // The bound form, named "CloudProviderService".
  shell::Service Bind() const;

 private:
  // The account of key, or "unknown Cloud provider %q".
  base::Result<Account*> Find(std::string_view key) const;

  const Accounts accounts_;
};

}  // namespace wl::cloudprovider::bridge

// The records as the page sees them. Their keys are those of the records file
// and the catalog's own JSON (account.cc, catalog.cc); names the page's other
// records take are prefixed with "Cloud".
template <>
struct wl::shell::Record<wl::cloudprovider::Status> {
  static constexpr std::string_view kName = "CloudStatus";
  static constexpr auto kKeys = std::tuple(Key("connected", &cloudprovider::Status::connected));
};

template <>
struct wl::shell::Record<wl::cloudprovider::Server> {
  using S = cloudprovider::Server;
  static constexpr std::string_view kName = "CloudServer";
  static constexpr auto kKeys = std::tuple(
      Key("cloudProvider", &S::cloud_provider), Key("deployment", &S::deployment), Key("id", &S::id),
      Key("name", &S::name), Key("keyID", &S::key_id), Key("location", &S::location),
      Key("serverType", &S::server_type), Key("label", &S::label), Key("ipv4", &S::i_pv4),
      Key("hostKey", &S::host_key), Key("city", &S::city), Key("cores", &S::cores), Key("memoryGB", &S::memory_gb),
      Key("diskGB", &S::disk_gb), Key("monthlyCents", &S::monthly_cents), Key("currency", &S::currency),
      Key("taxIncluded", &S::tax_included), Key("ipv4Extra", &S::i_pv4_extra), Key("starting", &S::starting),
      Key("unconfirmed", &S::unconfirmed), Key("deleted", &S::deleted),
      Key("needsToken", &S::needs_token).OmitEmpty());
};

template <>
struct wl::shell::Record<wl::servercatalog::Choice> {
  static constexpr std::string_view kName = "Choice";
  static constexpr auto kKeys = std::tuple(Key("location", &servercatalog::Choice::location),
                                           Key("serverType", &servercatalog::Choice::server_type));
};

template <>
struct wl::shell::Record<wl::servercatalog::Category> {
  using C = servercatalog::Category;
  static constexpr std::string_view kName = "Category";
  static constexpr auto kKeys = std::tuple(Key("name", &C::name), Key("title", &C::title), Key("note", &C::note));
};

template <>
struct wl::shell::Record<wl::servercatalog::ServerType> {
  using T = servercatalog::ServerType;
  static constexpr std::string_view kName = "ServerType";
  static constexpr auto kKeys = std::tuple(
      Key("name", &T::name), Key("label", &T::label), Key("category", &T::category), Key("cpuOption", &T::cpu_option),
      Key("dedicated", &T::dedicated), Key("cores", &T::cores), Key("memoryGB", &T::memory_gb),
      Key("diskGB", &T::disk_gb), Key("monthlyCents", &T::monthly_cents), Key("trafficBytes", &T::traffic_bytes),
      Key("available", &T::available), Key("tooSmall", &T::too_small));
};

template <>
struct wl::shell::Record<wl::servercatalog::DefaultSize> {
  using D = servercatalog::DefaultSize;
  static constexpr std::string_view kName = "DefaultSize";
  static constexpr auto kKeys =
      std::tuple(Key("size", &D::size), Key("memoryGB", &D::memory_gb), Key("serverType", &D::server_type));
};

template <>
struct wl::shell::Record<wl::servercatalog::Location> {
  using L = servercatalog::Location;
  static constexpr std::string_view kName = "Location";
  static constexpr auto kKeys =
      std::tuple(Key("name", &L::name), Key("city", &L::city), Key("country", &L::country),
                 Key("default", &L::is_default), Key("ipv4MonthlyCents", &L::i_pv4_monthly_cents),
                 Key("serverTypes", &L::server_types), Key("defaults", &L::defaults));
};

template <>
struct wl::shell::Record<wl::servercatalog::Region> {
  static constexpr std::string_view kName = "Region";
  static constexpr auto kKeys =
      std::tuple(Key("name", &servercatalog::Region::name), Key("locations", &servercatalog::Region::locations));
};

template <>
struct wl::shell::Record<wl::servercatalog::Catalog> {
  using C = servercatalog::Catalog;
  static constexpr std::string_view kName = "Catalog";
  static constexpr auto kKeys =
      std::tuple(Key("currency", &C::currency), Key("taxIncluded", &C::tax_included),
                 Key("categories", &C::categories), Key("regions", &C::regions), Key("checkedAt", &C::checked_at));
};
