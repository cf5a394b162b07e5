// The self-update test host: the launcher's start-up order ("launcher:
// started", the replacement decision, the single-instance check) and its
// self-update (the update owner over the shell's updater and the channel
// provider) behind the loopback test door, built once per version so that a
// test installs one build and updates it to the other. Never installed.
//
//   selfupdate_host-<version> [--version]
//
// Its release service is named by $XDG_CONFIG_HOME/wintrope-launcher/
// selfupdate-host.json, a file of the test's own: {"manifestUrl", "publicKey"
// (standard base64 of the 32 raw bytes), "caFile"}. It prints one line
// {"url","token","version","pid"} on standard output once the door listens,
// serves "Updates.Status", "Updates.Check", "Updates.Download" and
// "Updates.Restart", and ends on SIGTERM or when the update restarts it.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "base/folders.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/text.h"
#include "common/formerrors/formerrors.h"
#include "launcher/launcherupdates/channel_provider.h"
#include "launcher/launcherupdates/manifest_endpoint.h"
#include "launcher/launcherupdates/owner.h"
#include "launcher/run_log.h"
#include "shell/app.h"
#include "shell/http_door.h"
#include "shell/updater/replacement.h"
#include "shell/updater/updater.h"
#include "system/desktop/instance.h"

namespace {

namespace lu = wl::launcherupdates;

// Ends through `_exit`, which runs no destructors or exit handlers and does not flush stdio, so
// standard output is flushed by hand first. The locals of `main`, the `StoppedLine` among them,
// are not unwound on this path.
[[noreturn]] void Fatal(const wl::base::Error& err) {
  wl::base::LogLine(err.Text());
  std::fflush(stdout);
  ::_exit(1);
}

// The update runtime over the shell's updater, as the update service makes it.
class HostRuntime final : public lu::Runtime {
 public:
  // Keeps only a reference: the updater must outlive this object, which `main` ensures by
  // declaring the updater first.
  explicit HostRuntime(lu::SelfUpdater& updater) : updater_(updater) {}

  // Three results are kept apart: an error, success with no release (`nullopt`), and a release cut
  // down to its version, name and notes.
  wl::base::Result<std::optional<lu::Release>> Check(const wl::base::Context& ctx) override {
    auto found = updater_.Check(ctx);
    if (!found) return wl::base::Fail(found.error());
    if (!found->has_value()) return std::nullopt;
    return lu::Release{(*found)->version, (*found)->name, (*found)->notes};
  }
  // Turns the updater's three callbacks into one stream of stages. Byte counts come only with the
  // downloading stage; verifying and installing report 0 of 0. The callbacks hold `progress` by
  // reference, so they are valid only during this call.
  wl::base::Error Download(const wl::base::Context& ctx, const lu::ProgressFunc& progress) override {
    lu::InstallObserver observer{
        .progress = [&](int64_t written, int64_t total) { progress({std::string(lu::kStageDownloading), written, total}); },
        .verifying = [&] { progress({std::string(lu::kStageVerifying), 0, 0}); },
        .installing = [&] { progress({std::string(lu::kStageInstalling), 0, 0}); },
    };
    return updater_.DownloadAndInstall(ctx, observer);
  }
  wl::base::Error Restart(const wl::base::Context& ctx) override { return updater_.Restart(ctx); }

 private:
  lu::SelfUpdater& updater_;
};

// Goes through text because the value converts to `OrderedJson` while the door's handlers return
// `Json`, which is a different type.
template <class T>
wl::base::Json AsJson(const T& value) {
  wl::base::OrderedJson j = value;
  return wl::base::Json::parse(wl::base::Dump(j));
}

// The reply of a call that reports a status and may have failed: both go
// to the test.
wl::base::Json Reply(const wl::base::Json& status, const wl::base::Error& err) {
  // "error" is present on success too, as an empty string, so a caller tests its content and not
  // whether the key exists.
  return {{"status", status}, {"error", err ? err.Text() : std::string()}};
}

// The handlers capture the owner by reference, so it must live as long as the service is called. A
// failed update action still returns a successful call: the failure travels in the reply's
// "error", beside the status.
wl::shell::Service UpdatesService(lu::Owner& owner) {
  wl::shell::Service s("Updates");
  s.AddJson("Status", [&owner](const wl::base::Context&, const wl::base::Json&) -> wl::base::Result<wl::base::Json> {
    return AsJson(owner.Snapshot());
  });
  s.AddJson("Check", [&owner](const wl::base::Context& ctx, const wl::base::Json&) -> wl::base::Result<wl::base::Json> {
    lu::CheckReply r = owner.Check(ctx);
    wl::base::Json out = Reply(AsJson(r.result.status), r.error);
    out["outcome"] = r.result.outcome;
    return out;
  });
  s.AddJson("Download",
            [&owner](const wl::base::Context& ctx, const wl::base::Json&) -> wl::base::Result<wl::base::Json> {
              lu::StatusReply r = owner.Download(ctx);
              return Reply(AsJson(r.status), r.error);
            });
  s.AddJson("Restart", [&owner](const wl::base::Context& ctx, const wl::base::Json&) -> wl::base::Result<wl::base::Json> {
    wl::base::Error err = owner.Restart(ctx);
    // The snapshot is taken after the restart attempt, so a refused restart is reported with the
    // state it left behind.
    return Reply(AsJson(owner.Snapshot()), err);
  });
  return s;
}

struct HostConfig {
  std::string manifest_url;
  std::string public_key;  // raw bytes
  std::string ca_file;
};

// A missing "manifestUrl" or "caFile" is not refused here and reads as an empty string.
wl::base::Result<HostConfig> ReadHostConfig(const std::string& settings_dir) {
  auto text = wl::base::ReadFile(wl::base::JoinPath(settings_dir, "selfupdate-host.json"));
  if (!text) return wl::base::Fail(text.error());
  auto doc = wl::base::Parse(*text);
  // Valid JSON of another kind, such as `[1]`, is refused as well, since the lookups below need an
  // object.
  if (!doc || !doc->is_object()) return wl::base::Fail("selfupdate-host.json is no JSON object");
  HostConfig c;
  c.manifest_url = doc->value("manifestUrl", "");
  c.ca_file = doc->value("caFile", "");
  auto key = wl::base::Base64Decode(doc->value("publicKey", ""));
  if (!key) return wl::base::Fail("selfupdate-host.json: publicKey is not base64");
  c.public_key = *key;
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  // Answered before the log, the folders and the instance check, so asking a build its version
  // leaves a running host alone. It must be the sole argument.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::cout << WL_HOST_VERSION << std::endl;
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // Blocked before this function starts its thread, because a new thread inherits the mask.
  // `sigwait` below needs the signals blocked; otherwise SIGTERM's default action could end the
  // process without the orderly quit.
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGTERM);
  sigaddset(&quit, SIGINT);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);

  auto home = wl::base::HomeFolder();
  if (!home) Fatal(home.error());
  auto config = wl::base::ConfigFolder();
  if (!config) Fatal(config.error());
  const std::string data_dir = wl::base::JoinPath(*home, ".wintrope");
  const std::string settings_dir = wl::base::JoinPath(*config, "wintrope-launcher");

  wl::launcher::RunLog log(data_dir);
  wl::base::Logf("launcher: started version={} data={}", WL_HOST_VERSION, wl::base::Quote(data_dir));

  std::vector<std::string> args(argv + 1, argv + argc);
  // A process started as the replacement does its work here and ends with that status; `nullopt`
  // means an ordinary start. This must precede the instance check: the launcher being replaced may
  // still hold the instance, and the replacement would then leave as a second one.
  if (std::optional<int> status = wl::shell::updater::HandleReplacement(args)) {
    std::fflush(stdout);
    return *status;
  }
  auto instance = wl::system::DecideInstance({.dir = wl::base::JoinPath(data_dir, "instance"), .args = args});
  if (!instance) Fatal(instance.error());
  // A second instance ends with status 0, before the settings file is read, so a broken file does
  // not turn this into a failure.
  if (instance->second()) std::_Exit(0);
  // Made only past the two early exits, so neither a replacement nor a second instance creates it.
  // Being a local, it is destroyed before the instance and the log.
  wl::launcher::StoppedLine stopped;

  auto host = ReadHostConfig(settings_dir);
  if (!host) Fatal(host.error());

  wl::shell::App app({.name = "Wintrope Launcher", .id = "com.wintrope.launcher", .marshal = wl::formerrors::Marshal});
  auto door = wl::shell::HttpDoor::Listen({});
  if (!door) Fatal(door.error());

  // Quitting the app makes `Run` return, so a restart leaves through the normal end of `main`. The
  // app is declared first because this callback refers to it.
  wl::shell::updater::Updater updater({.quit = [&app] { app.Quit(); }});
  wl::base::http::Client client = lu::DefaultManifestClient();
  client.ca_file = host->ca_file;
  // The channel is fixed to stable, and the same public key goes to the provider and to the
  // updater's settings.
  auto provider = lu::NewChannelProvider(host->manifest_url, [] { return lu::Channel(lu::kStable); }, host->public_key,
                                         lu::ManifestEndpoints(client));
  if (!provider) Fatal(provider.error());
  lu::SelfUpdaterSettings settings{.current_version = WL_HOST_VERSION, .public_key = host->public_key};
  settings.providers.push_back(std::move(*provider));
  if (wl::base::Error err = updater.Configure(std::move(settings))) Fatal(err);

  HostRuntime runtime(updater);
  lu::Config owner_config{.enabled = true,
                          .manifest_url = host->manifest_url,
                          .current_version = WL_HOST_VERSION,
                          .check_interval = {}};
  lu::Owner owner(runtime, nullptr, owner_config);
  // Registered before the door line is printed, so a test that has read the line finds the service
  // in place.
  if (wl::base::Error err = app.Register(UpdatesService(owner))) Fatal(err);

  // The signal set is copied because the detached thread may outlast this scope's locals. It takes
  // one signal, asks the app to quit and ends.
  std::thread([&app, quit] {
    int sig = 0;
    sigwait(&quit, &sig);
    app.Quit();
  }).detach();
  // `endl` matters here: on a pipe the line could otherwise stay in the buffer while `Run` blocks
  // and the test waits for it.
  std::cout << wl::base::Dump(wl::base::Json{{"url", (*door)->url()},
                                             {"token", (*door)->token()},
                                             {"version", WL_HOST_VERSION},
                                             {"pid", static_cast<int64_t>(::getpid())}})
            << std::endl;
  if (wl::base::Error err = app.Run(**door)) Fatal(err);
  std::fflush(stdout);
  return 0;
}
