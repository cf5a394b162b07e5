// A cloud account: the launcher's connection to one provider. It holds the
// user's API token in memory only, keeps the records of the servers it
// created (and the user's saved catalog choice) in a records file, caches the
// provider's catalog, creates servers and hands them to remote deployment,
// waits for them to start, and settles creations that were interrupted.
//
// Locking: mu_ guards every field that changes; it is held while the records
// file is written, never across a provider request or a call into
// Deployments. Background tasks run under the account's own context and are
// counted; Close cancels that context and waits for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "launcher/cloudprovider/api.h"
#include "launcher/cloudprovider/deployments.h"
#include "launcher/remotedeployment/cloud_provider_servers.h"
#include "launcher/servercatalog/catalog.h"

namespace wl::cloudprovider {

// The record of one server the launcher created, and the row the interface
// shows. JSON keys in declaration order (account.cc).
struct Server {
  std::string cloud_provider;
  std::string deployment;  // the remote server id; "" until handed over
  std::string id;          // the provider's server id; "" until accepted
  std::string name;        // "wintrope-" and six characters; also the SSH key's name
  std::string key_id;
  std::string location;
  std::string server_type;
  std::string label;
  std::string i_pv4;
  std::string host_key;  // the preset host public key line
  std::string city;
  int64_t cores = 0;
  double memory_gb = 0;
  int64_t disk_gb = 0;
  int64_t monthly_cents = 0;
  std::string currency;
  bool tax_included = false;
  bool i_pv4_extra = false;
  bool starting = false;
  std::string unconfirmed;  // a whole sentence for the user; "" otherwise
  bool deleted = false;     // the server is gone, cleaning up after it is not
  std::string needs_token;  // only on the copies Servers returns; never stored

  bool operator==(const Server&) const = default;
};

void to_json(base::OrderedJson& j, const Server& s);
void from_json(const base::OrderedJson& j, Server& s);

struct Status {
  bool connected = false;
};

void to_json(base::OrderedJson& j, const Status& s);

// A pause that ends early, with the context's error, when ctx ends.
using WaitFunc = std::function<base::Error(const base::Context& ctx, base::Clock::duration d)>;
// Writes one line to the launcher log.
using Logger = std::function<void(std::string_view line)>;

struct AccountOptions {
  std::string path;                      // the records file; required
  std::shared_ptr<const API> api;        // required
  Deployments* deployments = nullptr;    // remote deployment; outlives the account
  WaitFunc wait;                         // default: WaitContext
  int polls = 0;                         // start-up polls; default 150
  // Test seams.
  std::function<std::chrono::system_clock::time_point()> now;  // default: the system clock
  Logger logger;                                               // default: the launcher log
  // Called with the server's name when a background settling has ended.
  std::function<void(std::string_view name)> settled;          // default: none
};

// The default WaitFunc: a timer of d, or the context's error when it ends
// first.
base::Error WaitContext(const base::Context& ctx, base::Clock::duration d);

class Account : public remotedeployment::CloudProviderServers,
                public std::enable_shared_from_this<Account> {
 public:
  // Reads the records file, scrubs a saved token, relinks records to remote
  // servers and starts the settling and start-up waits the records ask for.
  static base::Result<std::shared_ptr<Account>> New(AccountOptions options);
  ~Account() override;

  // Ends the account's context and waits for every background task.
  void Close();

  // account.cc
  Status GetStatus() const;
  base::Error SaveToken(const base::Context& ctx, std::string_view token);
  base::Result<servercatalog::Catalog> Catalog(const base::Context& ctx, bool refresh);
  base::Error Choose(const servercatalog::Choice& choice);
  servercatalog::Choice GetChoice() const;
  const Profile& GetProfile() const { return profile_; }

  // creation.cc
  std::vector<Server> Servers() const;
  base::Result<std::string> CreateServer(const base::Context& ctx, std::string_view location,
                                         std::string_view server_type);
  base::Result<std::vector<std::string>> DeleteServer(const base::Context& ctx, std::string_view id) override;
  base::Error ForgetServer(std::string_view id) override;

  // settling.cc
  base::Error CheckUnconfirmed(const base::Context& ctx, std::string_view name);
  base::Error ForgetUnconfirmed(const base::Context& ctx, std::string_view name);

 private:
  explicit Account(AccountOptions options);

  // account.cc
  // Persists, then adopts, the three values. Called with mu_ held.
  base::Error StoreLocked(std::string token, std::vector<Server> servers, servercatalog::Choice choice);
  // Counts a background task and runs it on a thread of its own; false when
  // the account is closing (the task is not run).
  bool Go(std::function<void()> task);
  void Log(std::string_view line) const;
  // What the provider reports of the server of record.id, when it has the
  // record's name (one the launcher gives) and the launcher's label or tag: a
  // stored id may come from a file others can write, so nothing is deleted by
  // it unconfirmed. An Observe failure comes back as it is (ErrServerGone
  // included).
  base::Result<Observed> ConfirmOwned(const base::Context& ctx, const std::string& token, const Server& record) const;
  // The same for the key of record.key_id: true when it may be deleted,
  // false when the provider has no such key (nothing to delete).
  base::Result<bool> ConfirmKeyOwned(const base::Context& ctx, const std::string& token, const Server& record) const;
  // Both failures in one: the text of each, on its own line; it unwraps to
  // first, so a field-error list there is still found. Either may be empty.
  static base::Error Joined(const base::Error& first, const base::Error& second);

  // creation.cc
  base::Error BigEnough(const base::Context& ctx, const std::string& token, std::string_view server_type);
  void DeleteUnusedKey(const std::string& token, const std::string& name, const std::string& key_id);
  base::Error Refused(const base::Error& err, std::string_view server_type) const;
  static bool RefusedOutright(const base::Error& err);
  base::Error Remember(const Server& record);
  base::Error ForgetServerNamed(std::string_view name);
  void AwaitStart(bool fresh, Server record);
  void WaitForStart(bool fresh, Server record);
  void Started(std::string_view name);
  // The stored record of that name still belongs to the same hand-over: the
  // user did not delete or forget it meanwhile. Called with mu_ held.
  bool TrackedLocked(const Server& record) const;
  // Writes a wait's copy over its stored record, only while it is tracked,
  // so that a deleted or forgotten record never comes back.
  base::Error Update(const Server& record);

  // settling.cc
  base::Error Relink();
  void Recover(Server record);
  void Recovered(std::string_view name);
  // The release function, or the context's error.
  base::Result<std::function<void()>> Claim(const base::Context& ctx, std::string_view name);
  std::optional<Server> UnconfirmedServer(std::string_view name) const;
  // Who settles: a record's settling, in the background or at the user's
  // check, leaves alone a server that remote deployment still uses; a
  // creation of this run deletes the server it made, whose address a saved
  // server of an earlier one may have had.
  enum class Settling { kRecord, kCreation };
  base::Error SettleOrKeep(const base::Context& ctx, const std::string& token, const Server& record,
                           Settling who = Settling::kRecord);
  // The updated record comes back on every path.
  std::pair<Server, base::Error> Settle(const base::Context& ctx, const std::string& token, Server record,
                                        Settling who);
  // The background task that settles the queued names one after another.
  void SettleQueued();
  std::string Unconfirmed(const base::Error& err, const Server& record) const;

  mutable std::mutex mu_;
  const std::string path_;
  const std::shared_ptr<const API> api_;
  const Profile profile_;
  std::string token_;                 // guarded by mu_
  std::vector<Server> servers_;       // guarded by mu_
  servercatalog::Choice choice_;      // guarded by mu_
  Deployments* const deployments_;
  bool creating_ = false;             // guarded by mu_
  base::ScopedContext ctx_;           // the account's own; ended by Close
  // Background tasks: counted while they run, joined by Close.
  int waiters_ = 0;                   // guarded by mu_
  bool closing_ = false;              // guarded by mu_
  std::condition_variable waiters_done_;
  std::vector<std::thread> threads_;  // guarded by mu_
  std::set<std::string, std::less<>> waiting_;  // guarded by mu_
  // Names with a running settling or user action; the flag goes true, and
  // recovered_ is notified, when it ends.
  std::map<std::string, std::shared_ptr<bool>, std::less<>> recovering_;  // guarded by mu_
  std::condition_variable recovered_;
  // Names waiting for background settling, settled one at a time by a single
  // task, so that many records never mean many threads or a burst of
  // requests; settling_ is set while that task runs. A queued name enters
  // recovering_ only when its turn comes, and the user's check or forgetting
  // of it takes it out of the queue.
  std::deque<std::string> settle_queue_;  // guarded by mu_
  bool settling_ = false;                 // guarded by mu_
  WaitFunc wait_;
  int polls_;
  std::optional<servercatalog::Catalog> catalog_;          // guarded by mu_
  std::chrono::system_clock::time_point catalog_at_;       // guarded by mu_
  std::function<std::chrono::system_clock::time_point()> now_;
  Logger logger_;
  std::function<void(std::string_view name)> settled_;
};

}  // namespace wl::cloudprovider
