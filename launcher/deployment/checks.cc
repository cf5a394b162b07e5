// The checks that the container of the managed name is the launcher's own and
// still has its definition. Anyone may create a container under that name, or
// change one by hand; the launcher then refuses to touch it rather than mount
// the user's data into it. Nothing here changes the container.
#include <fmt/format.h>

#include <set>

#include "base/text.h"
#include "launcher/deployment/deployment.h"

namespace wl::deployment {
namespace {

std::string_view NameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

base::Result<std::optional<docker::Container>> Deployment::inspectManaged(const base::Context& ctx,
                                                                          const docker::Client& client) const {
  base::Result<std::optional<docker::Container>> found = client.Inspect(ctx, container_.name);
  if (!found || !*found) return found;
  const auto& labels = (*found)->Config.Labels;
  auto label = labels.find(std::string(kOwnerLabelKey));
  if (label == labels.end() || label->second != kOwnerLabelValue) {
    return base::Fail(
        fmt::format("the container name {} is already used by another application", base::Quote(container_.name)));
  }
  return found;
}

base::Result<std::optional<docker::Container>> Deployment::inspectOwned(const base::Context& ctx,
                                                                        const docker::Client& client) const {
  base::Result<std::optional<docker::Container>> found = inspectManaged(ctx, client);
  if (!found || !*found) return found;
  if (base::Error e = checkMounts(**found)) return base::Fail(e);
  return found;
}

base::Result<std::optional<docker::Container>> Deployment::inspectRunnable(const base::Context& ctx,
                                                                           const docker::Client& client) const {
  base::Result<std::optional<docker::Container>> found = inspectOwned(ctx, client);
  if (!found || !*found) return found;
  if (base::Error e = checkRuntime(**found)) return base::Fail(e);
  return found;
}

base::Error Deployment::checkMounts(const docker::Container& c) const { return checkContainerMounts(container_, c); }

base::Error Deployment::checkRuntime(const docker::Container& c) const { return checkContainerRuntime(container_, c); }

base::Error checkContainerMounts(const containerConfig& def, const docker::Container& c) {
  const std::string name = base::Quote(def.name);
  if (c.Mounts.size() != 3) {
    return base::New(fmt::format("container {}: expected 3 data mounts, found {}", name, c.Mounts.size()));
  }
  const std::string& platform = def.launcherPlatform;
  const std::string data_dst = def.dataMountPath();
  const std::string identity_dst(kIdentityMountPath);
  std::set<std::string> seen;
  for (const docker::Container::Mount& m : c.Mounts) {
    if (!seen.insert(m.Destination).second) {
      return base::New(fmt::format("container {}: duplicate mount destination {}", name, base::Quote(m.Destination)));
    }
    bool matches = false;
    std::string expected;
    if (m.Destination == def.home) {
      matches = m.Type == "volume" && m.Name == def.volume && m.RW;
      expected = fmt::format("type=volume volume={} writable=true", base::Quote(def.volume));
    } else if (m.Destination == data_dst) {
      matches = m.Type == "bind" && bindSourceMatches(m.Source, def.data, platform) && m.RW;
      expected = fmt::format("type=bind source={} writable=true", base::Quote(def.data));
    } else if (m.Destination == identity_dst) {
      matches = m.Type == "bind" && bindSourceMatches(m.Source, def.identityFile, platform) && !m.RW;
      expected = fmt::format("type=bind source={} writable=false", base::Quote(def.identityFile));
    } else if (m.Destination == "/etc/ssl/certs/ca-certificates.crt") {
      return base::New(fmt::format("container {}: unexpected CA bundle mount", name));
    } else {
      return base::New(fmt::format(
          "container {}: unexpected mount destination {}; expected destinations {}, {}, and {}", name,
          base::Quote(m.Destination), base::Quote(def.home), base::Quote(data_dst), base::Quote(identity_dst)));
    }
    if (!matches) {
      return base::New(
          fmt::format("container {}: mount at {} does not match this Launcher's configuration.\nExpected: {}\n"
                      "Docker reported: type={} source={} volume={} writable={}",
                      name, base::Quote(m.Destination), expected, base::Quote(m.Type), base::Quote(m.Source),
                      base::Quote(m.Name), m.RW ? "true" : "false"));
    }
  }
  return base::Error();
}

base::Error checkContainerRuntime(const containerConfig& def, const docker::Container& c) {
  // The configured bindings, not the live ones: a stopped container has none
  // live, and the configuration is what a start would publish.
  const docker::PortMap& ports = c.HostConfig.PortBindings;
  auto published = ports.find("8080/tcp");
  bool ports_ok = ports.size() == 1 && published != ports.end() && published->second.size() == 1 &&
                  published->second.front().HostIP == "127.0.0.1" && published->second.front().HostPort == def.port &&
                  !c.HostConfig.PublishAllPorts;
  if (!ports_ok) {
    return base::New("the managed container has an unexpected port mapping; inspect it in Docker before continuing");
  }

  if (c.HostConfig.NetworkMode != "bridge" || c.HostConfig.Privileged || !c.HostConfig.PidMode.empty() ||
      c.Config.User != "0:0") {
    return base::New(
        "the managed container has unexpected runtime isolation settings; inspect it in Docker before continuing");
  }

  for (const std::string& want : def.environment()) {
    std::string_view want_name = NameOf(want);
    int exact = 0;
    bool other = false;
    for (const std::string& have : c.Config.Env) {
      if (have == want) {
        ++exact;
      } else if (NameOf(have) == want_name) {
        other = true;
      }
    }
    if (exact != 1 || other) {
      return base::New("the managed container has a different runtime user, home, or listener configuration");
    }
  }
  return base::Error();
}

}  // namespace wl::deployment
