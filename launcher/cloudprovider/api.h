// The provider-neutral contract between a cloud account and a provider
// client: the provider's fixed identity, the records that cross the
// interface, and the sentinel errors by which the account classifies
// provider failures.
//
// Implementations keep no state between requests: one value may serve any
// number of threads at once.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/errors.h"
#include "launcher/servercatalog/catalog.h"

namespace wl::cloudprovider {

struct Profile {
  std::string key;      // name of the records file and of the cloud service
  std::string name;     // the provider's name inside messages
  std::string console;  // the provider's web console, as named inside messages
  std::string account;  // what the user's account is called inside messages
  std::string currency;
  bool tax_included = false;
  bool i_pv4_extra = false;  // a public IPv4 address is billed on top of the server
};

struct NewServer {
  std::string name;  // also the name of its SSH key
  std::string location;
  std::string server_type;
  std::string key_id;  // decimal text
  std::string user_data;
};

struct Created {
  std::string id;    // decimal text
  std::string i_pv4;  // "" while none is assigned
  std::string city;
  int64_t cores = 0;
  double memory_gb = 0;
  int64_t disk_gb = 0;
  int64_t monthly_cents = 0;  // 0 when the reply gives none
};

struct Observed {
  bool running = false;
  std::string i_pv4;
  std::string name;
  // The server carries the launcher's label (Hetzner) or tag (DigitalOcean):
  // with the name, what lets a stored id be trusted before a deletion.
  bool launchers = false;
};

// One look at an uploaded SSH key.
struct ObservedKey {
  bool exists = false;  // false: the provider has no key with that id
  std::string name;
  // The key carries the launcher's mark where the provider marks keys
  // (Hetzner's label); DigitalOcean's keys carry none, so always true there.
  bool launchers = false;
};

// What Find reports; "" for each that is not found.
struct Found {
  std::string server_id;
  std::string key_id;
};

// The provider answered HTTP 401.
const base::Error& ErrTokenRefused();
// Never returned itself: a provider refusal with a 4xx status matches it.
const base::Error& ErrTurnedDown();
// The provider has no server with that id (HTTP 404 on a server).
const base::Error& ErrServerGone();
// The account's settling found no server by that name.
const base::Error& ErrNoServer();

class API {
 public:
  virtual ~API() = default;

  // Uploads an SSH public key; the provider's id of the new key.
  virtual base::Result<std::string> AddKey(const base::Context& ctx, const std::string& token,
                                           const std::string& name, const std::string& public_key) const = 0;
  // The whole current offer, CheckedAt left unset.
  virtual base::Result<servercatalog::Catalog> GetCatalog(const base::Context& ctx, const std::string& token) const = 0;
  // No error when the token may be used; ErrTokenRefused, or a field-error
  // list on "token" for a token with too narrow rights.
  virtual base::Error CheckToken(const base::Context& ctx, const std::string& token) const = 0;
  virtual base::Result<Created> Create(const base::Context& ctx, const std::string& token,
                                       const NewServer& server) const = 0;
  // A key the provider no longer has counts as deleted.
  virtual base::Error DeleteKey(const base::Context& ctx, const std::string& token, const std::string& id) const = 0;
  // ErrServerGone when the provider has no server with that id.
  virtual base::Error DeleteServer(const base::Context& ctx, const std::string& token,
                                   const std::string& id) const = 0;
  virtual base::Result<Found> Find(const base::Context& ctx, const std::string& token,
                                   const std::string& name) const = 0;
  virtual std::string Label(const std::string& server_type) const = 0;
  // A type no longer offered gives a field-error list on "serverType".
  virtual base::Result<double> MemoryGB(const base::Context& ctx, const std::string& token,
                                        const std::string& server_type) const = 0;
  // ErrServerGone when the provider has no server with that id.
  virtual base::Result<Observed> Observe(const base::Context& ctx, const std::string& token,
                                         const std::string& id) const = 0;
  // A key the provider no longer has is reported as not existing.
  virtual base::Result<ObservedKey> ObserveKey(const base::Context& ctx, const std::string& token,
                                               const std::string& id) const = 0;
  virtual cloudprovider::Profile GetProfile() const = 0;
  // A refusal the user can act on as a field-error list; any other error as it is.
  virtual base::Error Refused(const base::Error& err, const std::string& server_type) const = 0;
};

// A provider id as the decimal text of a signed 64-bit integer: ids cross the
// interface as text and may come from files the user can edit, so they are
// checked before they become part of a request.
base::Result<int64_t> ParseID(std::string_view text);

}  // namespace wl::cloudprovider
