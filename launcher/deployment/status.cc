#include "launcher/deployment/status.h"

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "base/text.h"

namespace wl::deployment {
namespace {

constexpr auto kStatusLimit = std::chrono::seconds(15);

base::OrderedJson ImageJson(const std::optional<PreparedImage>& p) {
  if (!p) return nullptr;
  return base::OrderedJson(*p);
}

// The image may be installed or reverted to: the launcher offers its
// channel and it came from a verified release.
bool Verified(const PreparedImage& p, const std::function<bool(std::string_view)>& allows) {
  return p.Release.has_value() && allows(p.Channel);
}

}  // namespace

void to_json(base::OrderedJson& j, const Warning& w) {
  j = base::OrderedJson{{"message", w.Message}};
  if (!w.Details.empty()) j["details"] = w.Details;
}

void to_json(base::OrderedJson& j, const Status& s) {
  j = base::OrderedJson::object();
  if (s.LastFailure) j["lastFailure"] = *s.LastFailure;
  if (!s.Warnings.empty()) j["warnings"] = s.Warnings;
  j["view"] = s.View;
  j["dockerReady"] = s.DockerReady;
  j["dockerContext"] = s.DockerContext;
  j["containerState"] = s.ContainerState;
  j["browserReady"] = s.BrowserReady;
  j["busy"] = s.Busy;
  j["message"] = s.Message;
  j["imageID"] = s.ImageID;
  j["previousImageID"] = s.PreviousImageID;
  j["channels"] = s.Channels;
  j["defaultChannel"] = s.DefaultChannel;
  j["updateChannel"] = s.UpdateChannel;
  j["installed"] = ImageJson(s.Installed);
  j["prepared"] = ImageJson(s.Prepared);
  j["previous"] = ImageJson(s.Previous);
  j["canApply"] = s.CanApply;
  j["canRevert"] = s.CanRevert;
  j["launcherVersion"] = s.LauncherVersion;
  j["url"] = s.URL;
  j["canBuild"] = s.CanBuild;
  j["canReset"] = s.CanReset;
  j["buildOutput"] = s.BuildOutput;
}

base::Error reconcileImages(Status& s, statusMarks& marks, const std::optional<std::string>& container,
                            const std::function<base::Result<std::vector<std::string>>()>& list,
                            const std::function<bool(std::string_view)>& allows) {
  bool listed_ok = true;
  if (s.Prepared || s.Previous || (!container && marks.installed)) {
    base::Result<std::vector<std::string>> ids = list();
    if (!ids) {
      listed_ok = false;
      if (!container) {
        s.Message = ids.error().Text();
        return ids.error();
      }
      s.Warnings.push_back({base::English("Launcher couldn’t check which Wintrope versions are downloaded, so "
                                          "updates and reverting wait until it can."),
                            ids.error().Text()});
    } else {
      auto has = [&](const std::string& id) { return std::find(ids->begin(), ids->end(), id) != ids->end(); };
      if (s.Prepared && !has(s.Prepared->ImageID)) s.Prepared.reset();
      if (s.Previous && !has(s.Previous->ImageID)) s.Previous.reset();
      if (!container && marks.installed && !(s.Installed && has(s.Installed->ImageID))) {
        // An image from a verified release can be downloaded again, so the
        // installation stays and a repair is offered; any other is gone.
        if (s.Installed && s.Installed->Release) {
          marks.recoverable = true;
        } else {
          s.Installed.reset();
          marks.installed = false;
        }
      }
    }
  }
  s.CanApply = listed_ok && s.Prepared && Verified(*s.Prepared, allows);
  s.CanRevert = listed_ok && s.Previous && Verified(*s.Previous, allows) &&
                (container ? s.Previous->ImageID != *container : marks.installed);
  if (!container) s.Message = "Ready to create the container.";
  return base::Error();
}

deployment::Status Deployment::Status(const base::Context& parent) {
  base::WithCancelResult limited = base::WithTimeout(parent, kStatusLimit);
  struct Release {
    base::CancelFunc& cancel;
    ~Release() { cancel(); }
  } release{limited.cancel};
  const base::Context& ctx = limited.ctx;

  deployment::Status s;
  statusMarks marks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    s.LastFailure = lastFailure_;
    s.Busy = busy_;
    s.BuildOutput = buildOutput_;
    s.Installed = record_.Installed;
    s.Prepared = record_.Prepared;
    s.Previous = record_.Previous;
    s.PreviousImageID = record_.PreviousImageID;
    marks.installed = !record_.ImageID.empty();
  }
  s.Channels = channels();
  s.DefaultChannel = defaultChannel();
  s.LauncherVersion = options_.LauncherVersion;
  s.URL = container_.url();

  auto body = [&]() -> base::Error {
    base::Result<docker::Client> client = connect(ctx);
    if (!client) {
      s.Message = client.error().Text();
      return client.error();
    }
    s.DockerReady = true;
    s.DockerContext = client->Context;

    base::Result<std::optional<docker::Container>> found = inspectManaged(ctx, *client);
    if (!found) {
      s.Message = found.error().Text();
      s.ContainerState = "unavailable";
      return found.error();
    }
    std::optional<std::string> image;
    if (const std::optional<docker::Container>& c = *found) {
      image = c->Image;
      s.ImageID = c->Image;
      s.ContainerState = c->State.Status;
      if (!s.Installed || s.Installed->ImageID != c->Image) s.Installed = PreparedImage{.ImageID = c->Image};
      base::Error mounts = checkMounts(*c);
      base::Error runtime = checkRuntime(*c);
      if (mounts || runtime) {
        const bool running = c->State.Status == "running" || c->State.Status == "restarting";
        s.canRepair = !mounts;
        s.canStop = !mounts && running;
        s.ContainerState = "unavailable";
        base::Error failure = mounts && runtime ? base::New(mounts.Text() + "\n" + runtime.Text())
                                                : (mounts ? mounts : runtime);
        s.Message = failure.Text();
        return failure;
      }
      if (c->State.Status == "running") {
        // A container without a health check never counts as ready.
        s.BrowserReady = c->State.Health && c->State.Health->Status == "healthy" && checkHTTP(ctx, s.URL);
        if (s.BrowserReady) {
          s.Message = "Your local browser address is available.";
          forgetFailedStart();
          if (s.LastFailure && startsWintrope(s.LastFailure->Action)) s.LastFailure.reset();
        } else {
          s.Message = "The container is running, but its local browser address is not responding yet.";
        }
      } else {
        s.Message = "The container is stopped. Choose Start container to open it again.";
      }
    }
    return reconcileImages(
        s, marks, image, [&] { return client->ImageIDs(ctx); },
        [this](std::string_view name) { return allowsChannel(name); });
  };
  base::Error failure = body();

  s.UpdateChannel = s.Installed && allowsChannel(s.Installed->Channel) ? s.Installed->Channel : s.DefaultChannel;
  s.View = present(marks.installed, marks.recoverable, failure, s);

  std::string text = failure ? failure.Text() : "";
  for (const Warning& w : s.Warnings) {
    if (w.Details.empty()) continue;
    text += (text.empty() ? "" : "; ") + w.Details;
  }
  logStatusFailure(text);
  return s;
}

void Deployment::logStatusFailure(const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  if (text == statusFailure_) return;
  statusFailure_ = text;
  // Logged under the lock, so that two polls' lines keep the order of their
  // changes.
  if (text.empty()) {
    base::LogLine("launcher: status check succeeded again");
  } else {
    base::Logf("launcher: status check failed: {}", base::EscapeLineBreaks(text));
  }
}

}  // namespace wl::deployment
