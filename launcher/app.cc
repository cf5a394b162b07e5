/*
 * Builds the launcher's services over their managers and registers them with the shell.
 * BuildServices checks its options, moves the state files, then creates the remote-deployment
 * manager, the cloud accounts that work with it, the terminal registry and the services on top,
 * each step using what earlier ones made. Services owns the results, so an error halfway destroys
 * it and ends what exists by then. Callbacks made here can run after BuildServices has returned,
 * so they copy what they need from the options or refer to objects that must outlive the services.
 */
#include "launcher/app.h"

#include <utility>

#include "base/files.h"
#include "common/releasechangelog/releasechangelog.h"
#include "launcher/cloudprovider/account.h"
#include "launcher/cloudprovider/bridge/service.h"
#include "launcher/digitalocean/api.h"
#include "launcher/hetzner/api.h"
#include "launcher/deployment/bridge/service.h"
#include "launcher/deployment/deployment.h"
#include "launcher/headlessreleases/client.h"
#include "launcher/logging/bridge/service.h"
#include "launcher/logging/tail.h"
#include "launcher/remotedeployment/bridge/service.h"
#include "launcher/remotedeployment/manager.h"
#include "launcher/remotedeployment/ssh_connection.h"
#include "launcher/state_files.h"
#include "launcher/terminalsession/bridge/service.h"
#include "launcher/terminalsession/sessions.h"
#include "shell/shell_service.h"

namespace wl::launcher {
namespace {

// The launcher log's end that the support reports of servers carry.
constexpr int64_t kServerLogTail = 65536;

// The remote-deployment manager over the settings and data folders. Its
// releases come from a release client of its own over the local
// deployment's release settings; a build without them offers none.
base::Result<std::unique_ptr<remotedeployment::Manager>> OpenServers(const WiringOptions& options) {
  const deployment::Deployment& local = *options.local;
  const deployment::Options& o = local.options();
  remotedeployment::Options m;
  m.trust_path = base::JoinPath(options.settings_dir, "remote-host-trust.json");
  m.auth_path = base::JoinPath(StateFolder(options.settings_dir), "server_auth.json");
  m.launcher_version = o.launcher_version;
  // With releases off, resolve_release and changelog stay unset. A client that cannot be made is
  // an error for the whole wiring, not a manager without releases.
  if (o.headless_releases.Enabled()) {
    const headlessreleases::Config& c = o.headless_releases;
    base::Result<headlessreleases::Client> client = headlessreleases::New(c.url, c.repository, c.public_key, o.release_http);
    if (!client) return base::Fail(client.error());
    // Shared so that copies of the callback use one client, which lives as long as the last copy.
    auto releases = std::make_shared<const headlessreleases::Client>(std::move(*client));
    m.resolve_release = [releases](const base::Context& ctx, std::string_view channel, std::string_view architecture) {
      return releases->Resolve(ctx, channel, architecture);
    };
    // The notes come from the same service and need the same trust.
    m.changelog = [url = c.url, http = o.release_http ? *o.release_http : headlessreleases::DefaultHttp()](
                      const base::Context& ctx, std::string_view version) {
      // Giving a client keeps Read from making its default one; Read still puts its redirect rule,
      // body cap and 5-second limit on the call.
      return releasechangelog::Read(ctx, url, version, http);
    };
  }
  m.log = [settings = options.settings_dir] { return logging::Tail(settings, kServerLogTail); };
  // Holds a reference, not a copy: the channels are asked for afresh on each call, and the local
  // deployment has to outlive the manager.
  m.release_channels = [&local] {
    std::vector<remotedeployment::Channel> channels;
    for (const deployment::Channel& c : local.ReleaseChannels()) {
      channels.push_back({.name = c.name, .label = c.label, .description = c.description});
    }
    return channels;
  };
  if (!options.ssh_redirects.empty()) {
    m.dial = [redirects = options.ssh_redirects](const base::Context& ctx, const remotedeployment::Request& request,
                                                 const remotedeployment::HostKeyCallback& check,
                                                 const std::optional<remotedeployment::PublicKey>& expected)
        -> base::Result<std::unique_ptr<remotedeployment::Connection>> {
      // Works on a copy, so an endpoint that is not in the map is dialled as asked; check and
      // expected go through unchanged either way.
      remotedeployment::Request there = request;
      auto it = redirects.find(remotedeployment::Endpoint(request));
      if (it != redirects.end()) {
        size_t colon = it->second.rfind(':');
        there.address = it->second.substr(0, colon);
        there.port = it->second.substr(colon + 1);
      }
      base::Result<std::unique_ptr<remotedeployment::SshConnection>> c =
          remotedeployment::DialSsh(ctx, there, check, expected);
      if (!c) return base::Fail(c.error());
      return std::unique_ptr<remotedeployment::Connection>(std::move(*c));
    };
  }
  return remotedeployment::Manager::New(std::move(m));
}

// One account per provider, Hetzner first, each registered with the manager
// for the servers it creates; its records in the launcher's state folder.
base::Error OpenCloudAccounts(const WiringOptions& options, remotedeployment::Manager& manager,
                              std::vector<std::shared_ptr<cloudprovider::Account>>& accounts,
                              std::map<std::string, cloudprovider::Account*, std::less<>>& by_key) {
  auto base = [&](std::string_view key) {
    auto it = options.cloud_api_bases.find(key);
    return it == options.cloud_api_bases.end() ? std::string() : it->second;
  };
  std::shared_ptr<const cloudprovider::API> apis[] = {hetzner::NewAPI(base("hetzner"), options.cloud_http),
                                                       digitalocean::NewAPI(base("digitalocean"), options.cloud_http)};
  for (std::shared_ptr<const cloudprovider::API>& api : apis) {
    // A copy, taken before api is moved into the account below and left empty.
    const std::string key = api->GetProfile().key;
    auto account = cloudprovider::Account::New(
        {.path = base::JoinPath(StateFolder(options.settings_dir), key + ".json"),
         .api = std::move(api),
         .deployments = &manager});
    if (!account) return account.error();
    // accounts shares ownership, while by_key holds a bare pointer that relies on it. If the
    // second provider fails, the first is already in accounts and is closed along with it.
    accounts.push_back(*account);
    manager.UseCloudProvider(key, *account);
    by_key[key] = account->get();
  }
  return base::Error();
}

}  // namespace

// Defined here, where the members' types are complete: the header only declares several of them,
// and unique_ptr needs the full type to destroy its object.
Services::Services() = default;

Services::~Services() = default;

Services::CloudAccounts::~CloudAccounts() {
  for (auto it = accounts.rbegin(); it != accounts.rend(); ++it) (*it)->Close();
}

// unique_ptr calls its deleter only for a non-null pointer, so a build that failed before servers_
// was set does not come here.
void Services::CloseManager::operator()(remotedeployment::Manager* manager) const {
  manager->Close();
  delete manager;
}

base::Result<std::unique_ptr<Services>> BuildServices(shell::App& app, const WiringOptions& options) {
  // Checked before anything is built or moved, so incomplete options leave the files and the shell
  // untouched.
  if (options.data_dir.empty() || options.settings_dir.empty() || !options.opener || !options.clipboard ||
      !options.local) {
    return base::Fail("build the services: incomplete wiring options");
  }
  // make_unique cannot reach the private constructor, which this function may call as a friend.
  std::unique_ptr<Services> built(new Services());
  // Sets the error form, if there is one, before the shell takes the service. The order of the add
  // calls is the order of registration.
  auto add = [&](shell::Service s) -> base::Error {
    if (options.marshal) s.WithMarshaller(options.marshal);
    return app.Register(std::move(s));
  };

  if (base::Error err = add(shell::NewShellService(*options.opener, *options.clipboard))) return base::Fail(err);

  // Before the manager and the accounts open them: earlier launchers kept
  // the state files in the data folder, which the local container mounts.
  if (base::Error err = MoveStateFiles({.from = base::JoinPath(options.data_dir, "state"),
                                        .to = StateFolder(options.settings_dir)}))
    return base::Fail(err);
  base::Result<std::unique_ptr<remotedeployment::Manager>> servers = OpenServers(options);
  if (!servers) return base::Fail(servers.error());
  // release hands over the bare pointer because servers_ has a deleter of its own, CloseManager,
  // to which the default one does not convert.
  built->servers_.reset(servers->release());
  if (base::Error err = OpenCloudAccounts(options, *built->servers_, built->accounts_.accounts, built->cloud_accounts_))
    return base::Fail(err);

  // The terminal registry is closed first at the end: terminals end before
  // the managers whose processes they run.
  built->sessions_ = terminalsession::New(terminalsession::kLauncherKeep);
  // The bare pointer relies on the registration being declared after sessions_ and so destroyed
  // before it; the next callback relies on the same order with servers_.
  built->close_sessions_at_shutdown_ = app.context().OnDone([s = built->sessions_.get()] { s->Close(); });
  // A key opening (seconds of rounds) would hold a call in flight, which the
  // shutdown waits for.
  built->stop_key_openings_at_shutdown_ =
      app.context().OnDone([m = built->servers_.get()] { m->StopOpeningKeys(); });

  // The lambdas copy this pointer; capturing options would tie them to a reference that need not
  // live past this call.
  system::Opener* opener = options.opener;
  built->local_ = std::make_unique<deployment::bridge::Service>(
      *options.local, [opener](const std::string& url) { return opener->OpenURL(url); },
      [opener](const std::string& folder) { return opener->OpenFolder(folder); });
  built->local_->ServeTerminals(*built->sessions_);
  if (base::Error err = add(built->local_->Bind())) return base::Fail(err);

  built->remote_ = std::make_unique<remotedeployment::bridge::Service>(
      *built->servers_, [opener](const std::string& url) { return opener->OpenURL(url); }, std::string(),
      *built->sessions_);
  if (base::Error err = add(built->remote_->Bind())) return base::Fail(err);

  built->terminals_ = std::make_unique<terminalsession::bridge::Service>(*built->sessions_);
  if (base::Error err = add(built->terminals_->Bind())) return base::Fail(err);

  // OpenCloudAccounts has filled the map by now. It is declared before cloud_, so it outlives the
  // service built on it.
  built->cloud_ = std::make_unique<cloudprovider::bridge::Service>(built->cloud_accounts_);
  if (base::Error err = add(built->cloud_->Bind())) return base::Fail(err);

  built->log_ = std::make_unique<logging::bridge::Service>(options.settings_dir);
  if (base::Error err = add(built->log_->Bind())) return base::Fail(err);

  // A copy, since options is const. Its channels are overwritten, so a value the caller set there
  // has no effect.
  launcherupdates::bridge::Options updates = options.updates;
  updates.config.channels = launcherupdates::StoredChannels(base::JoinPath(options.settings_dir, "updates.json"));
  built->updates_ = std::make_unique<launcherupdates::bridge::Service>(std::move(updates));
  if (base::Error err = add(built->updates_->Bind(app))) return base::Fail(err);

  return built;
}

}  // namespace wl::launcher
