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
  return p.release.has_value() && allows(p.channel);
}

}  // namespace

void to_json(base::OrderedJson& j, const Warning& w) {
  j = base::OrderedJson{{"message", w.message}};
  if (!w.details.empty()) j["details"] = w.details;
}

void to_json(base::OrderedJson& j, const Status& s) {
  j = base::OrderedJson::object();
  if (s.last_failure) j["lastFailure"] = *s.last_failure;
  if (!s.warnings.empty()) j["warnings"] = s.warnings;
  j["view"] = s.view;
  j["dockerReady"] = s.docker_ready;
  j["dockerContext"] = s.docker_context;
  j["containerState"] = s.container_state;
  j["browserReady"] = s.browser_ready;
  j["busy"] = s.busy;
  j["message"] = s.message;
  j["imageID"] = s.image_id;
  j["previousImageID"] = s.previous_image_id;
  j["channels"] = s.channels;
  j["defaultChannel"] = s.default_channel;
  j["updateChannel"] = s.update_channel;
  j["installed"] = ImageJson(s.installed);
  j["prepared"] = ImageJson(s.prepared);
  j["previous"] = ImageJson(s.previous);
  j["canApply"] = s.can_apply;
  j["canRevert"] = s.can_revert;
  j["launcherVersion"] = s.launcher_version;
  j["url"] = s.url;
  j["canBuild"] = s.can_build;
  j["canReset"] = s.can_reset;
  j["buildOutput"] = s.build_output;
}

base::Error ReconcileImages(Status& s, StatusMarks& marks, const std::optional<std::string>& container,
                            const std::function<base::Result<std::vector<std::string>>()>& list,
                            const std::function<bool(std::string_view)>& allows) {
  bool listed_ok = true;
  if (s.prepared || s.previous || (!container && marks.installed)) {
    base::Result<std::vector<std::string>> ids = list();
    if (!ids) {
      listed_ok = false;
      if (!container) {
        s.message = ids.error().Text();
        return ids.error();
      }
      s.warnings.push_back({base::English("Launcher couldn’t check which Wintrope versions are downloaded, so "
                                          "updates and reverting wait until it can."),
                            ids.error().Text()});
    } else {
      auto has = [&](const std::string& id) { return std::find(ids->begin(), ids->end(), id) != ids->end(); };
      if (s.prepared && !has(s.prepared->image_id)) s.prepared.reset();
      if (s.previous && !has(s.previous->image_id)) s.previous.reset();
      if (!container && marks.installed && !(s.installed && has(s.installed->image_id))) {
        // An image from a verified release can be downloaded again, so the
        // installation stays and a repair is offered; any other is gone.
        if (s.installed && s.installed->release) {
          marks.recoverable = true;
        } else {
          s.installed.reset();
          marks.installed = false;
        }
      }
    }
  }
  s.can_apply = listed_ok && s.prepared && Verified(*s.prepared, allows);
  s.can_revert = listed_ok && s.previous && Verified(*s.previous, allows) &&
                (container ? s.previous->image_id != *container : marks.installed);
  if (!container) s.message = "Ready to create the container.";
  return base::Error();
}

deployment::Status Deployment::GetStatus(const base::Context& parent) {
  base::WithCancelResult limited = base::WithTimeout(parent, kStatusLimit);
  struct Release {
    base::CancelFunc& cancel;
    ~Release() { cancel(); }
  } release{limited.cancel};
  const base::Context& ctx = limited.ctx;

  deployment::Status s;
  StatusMarks marks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    s.last_failure = last_failure_;
    s.busy = busy_;
    s.build_output = build_output_;
    s.installed = record_.installed;
    s.prepared = record_.prepared;
    s.previous = record_.previous;
    s.previous_image_id = record_.previous_image_id;
    marks.installed = !record_.image_id.empty();
  }
  s.channels = channels();
  s.default_channel = DefaultChannel();
  s.launcher_version = options_.launcher_version;
  s.url = container_.url();

  auto body = [&]() -> base::Error {
    base::Result<docker::Client> client = connect(ctx);
    if (!client) {
      s.message = client.error().Text();
      return client.error();
    }
    s.docker_ready = true;
    s.docker_context = client->context;

    base::Result<std::optional<docker::Container>> found = InspectManaged(ctx, *client);
    if (!found) {
      s.message = found.error().Text();
      s.container_state = "unavailable";
      return found.error();
    }
    std::optional<std::string> image;
    if (const std::optional<docker::Container>& c = *found) {
      image = c->image;
      s.image_id = c->image;
      s.container_state = c->state.status;
      if (!s.installed || s.installed->image_id != c->image) s.installed = PreparedImage{.image_id = c->image};
      base::Error mounts = CheckMounts(*c);
      base::Error runtime = CheckRuntime(*c);
      if (mounts || runtime) {
        const bool running = c->state.status == "running" || c->state.status == "restarting";
        s.can_repair = !mounts;
        s.can_stop = !mounts && running;
        s.container_state = "unavailable";
        base::Error failure = mounts && runtime ? base::New(mounts.Text() + "\n" + runtime.Text())
                                                : (mounts ? mounts : runtime);
        s.message = failure.Text();
        return failure;
      }
      if (c->state.status == "running") {
        // A container without a health check never counts as ready.
        s.browser_ready = c->state.health && c->state.health->status == "healthy" && CheckHttp(ctx, s.url);
        if (s.browser_ready) {
          s.message = "Your local browser address is available.";
          ForgetFailedStart();
          if (s.last_failure && StartsWintrope(s.last_failure->action)) s.last_failure.reset();
        } else {
          s.message = "The container is running, but its local browser address is not responding yet.";
        }
      } else {
        s.message = "The container is stopped. Choose Start container to open it again.";
      }
    }
    return ReconcileImages(
        s, marks, image, [&] { return client->ImageIDs(ctx); },
        [this](std::string_view name) { return AllowsChannel(name); });
  };
  base::Error failure = body();

  s.update_channel = s.installed && AllowsChannel(s.installed->channel) ? s.installed->channel : s.default_channel;
  s.view = present(marks.installed, marks.recoverable, failure, s);

  std::string text = failure ? failure.Text() : "";
  for (const Warning& w : s.warnings) {
    if (w.details.empty()) continue;
    text += (text.empty() ? "" : "; ") + w.details;
  }
  LogStatusFailure(text);
  return s;
}

void Deployment::LogStatusFailure(const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  if (text == status_failure_) return;
  status_failure_ = text;
  // Logged under the lock, so that two polls' lines keep the order of their
  // changes.
  if (text.empty()) {
    base::LogLine("launcher: status check succeeded again");
  } else {
    base::Logf("launcher: status check failed: {}", base::EscapeLineBreaks(text));
  }
}

}  // namespace wl::deployment
