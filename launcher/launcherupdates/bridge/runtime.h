// The update runtime: carries out the owner's checks, downloads and restarts
// through the shell's self-updater, with the channel provider as its one
// source of releases and the release service's notes on what it finds.
//
// Thread-safe. mu_ guards the application, written once by Start and read by
// every operation; it is never held across the updater or the network.
#pragma once

#include <functional>
#include <optional>
#include <shared_mutex>

#include "base/http.h"
#include "launcher/launcherupdates/channels.h"
#include "launcher/launcherupdates/owner.h"
#include "launcher/launcherupdates/updater.h"
#include "shell/app.h"

namespace wl::launcherupdates::bridge {

struct RuntimeOptions {
  launcherupdates::Config config;
  // The shell's self-updater; outlives the runtime. Required when updates are
  // enabled.
  SelfUpdater* updater = nullptr;
  // The manifest endpoints' client. Default: DefaultManifestClient().
  std::optional<base::http::Client> manifest_http;
  // The release notes' client. Default: none, so the notes reader's own.
  std::optional<base::http::Client> changelog_http;
};

class UpdateRuntime final : public Runtime {
 public:
  explicit UpdateRuntime(RuntimeOptions options);

  // The owner's effective channel; set once, before Start.
  void SetChannel(std::function<Channel()> channel) { channel_ = std::move(channel); }

  // Keeps the application and, when updates are enabled, gives the updater
  // the channel provider and its settings.
  base::Error Start(shell::App& app);
  // The application once Start has kept it.
  base::Result<shell::App*> Application() const;

  base::Result<std::optional<Release>> Check(const base::Context& ctx) override;
  base::Error Download(const base::Context& ctx, const ProgressFunc& progress) override;
  // On success the updater has asked the application to quit; its
  // replacement process takes over once this process has ended.
  base::Error Restart(const base::Context& ctx) override;
  // The updater's Recover: why the last replacement was not applied, or "".
  std::string Recover();

 private:
  mutable std::shared_mutex mu_;
  const RuntimeOptions options_;
  std::function<Channel()> channel_;
  shell::App* app_ = nullptr;
};

}  // namespace wl::launcherupdates::bridge
