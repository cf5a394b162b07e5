// A test-only program: one start of the launcher's wiring over the data
// folder HOME/.wintrope and the settings folder SETTINGS, as whichever user
// runs it (the engine test runs it as the user whose uid the container's
// user has, since as root no mode refuses anything): the log opened beside
// the settings, the services built, a line logged, then the log view's text
// and both support reports. Prints one JSON object on standard output:
// "servers" (ids), "recent", "local", "remote", "lines" (what the start
// logged), "error" (a failed start), "startMs" (how long the start took, up
// to the services built, for the record).
// Usage: state_round_for_test HOME SETTINGS SERVER_ID
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "launcher/app.h"
#include "launcher/deployment/deployment.h"
#include "launcher/logging/bridge/service.h"
#include "launcher/remotedeployment/manager.h"
#include "launcher/run_log.h"
#include "shell/app.h"
#include "system/desktop/clipboard.h"
#include "system/desktop/opener.h"

namespace {

class NoOpener final : public wl::system::Opener {
 public:
  wl::base::Error OpenURL(std::string_view) override { return wl::base::New("no browser in tests"); }
  wl::base::Error OpenFolder(std::string_view) override { return wl::base::New("no file manager in tests"); }
};

// Each line logged, kept as well as written on.
class Keep final : public wl::base::Writer {
 public:
  explicit Keep(wl::base::Writer& next) : next_(next) {}
  wl::base::WriteResult Write(std::string_view bytes) override {
    lines_.emplace_back(bytes);
    return next_.Write(bytes);
  }
  std::vector<std::string> lines_;

 private:
  wl::base::Writer& next_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s HOME SETTINGS SERVER_ID\n", argv[0]);
    return 2;
  }
  const std::string home = argv[1], settings = argv[2], id = argv[3];
  wl::base::Json out = {{"servers", wl::base::Json::array()}, {"error", ""}};
  const auto start = std::chrono::steady_clock::now();
  {
    wl::launcher::RunLog log(settings);
    Keep kept(log.sink());
    wl::base::SetLogOutput(&kept, false);
    wl::deployment::Options o;
    o.state_path = wl::base::JoinPath(settings, "deployment.json");
    o.launcher_version = "0.3.0";
    o.host_user = {.platform = "linux", .home = home, .uid = ::getuid(), .gid = ::getgid(), .time_zone = ""};
    o.host = std::make_shared<wl::deployment::SystemHost>();
    auto local = wl::deployment::Open(std::move(o));
    if (!local) {
      out["error"] = local.error().Text();
    } else {
      NoOpener opener;
      wl::system::MemoryClipboard clipboard;
      wl::shell::App app({});
      auto built = wl::launcher::BuildServices(
          app, {.data_dir = wl::base::JoinPath(home, ".wintrope"),
                .settings_dir = settings,
                .opener = &opener,
                .clipboard = &clipboard,
                .local = local->get()});
      if (!built) {
        out["error"] = built.error().Text();
      } else {
        out["startMs"] =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        for (const auto& s : (*built)->servers().Servers()) out["servers"].push_back(s.id);
        wl::base::LogLine("launcher: the round's own line");
        auto recent = wl::logging::bridge::Service(settings).GetRecent();
        out["recent"] = recent ? recent->text : "error: " + recent.error().Text();
        out["local"] = (*local)->SupportReport(wl::base::Context::Background(), "");
        out["remote"] = (*built)->servers().SupportReport(id);
      }
    }
    out["lines"] = kept.lines_;
    wl::base::SetLogOutput(&log.sink(), false);
  }
  std::string text = wl::base::Dump(out) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
