/*
 * Decides whether the container found under the configured name may be used, by comparing what
 * Docker reports with container_. The three Inspect methods form a chain: each calls the one
 * before it and adds one check, so a caller picks the level by how much it is about to rely on. A
 * failed query or an absent container passes through the chain untouched, and the first mismatch
 * ends it with an error. CheckMounts and CheckRuntime work on the reported data alone and ask
 * Docker nothing.
 */
#include "launcher/deployment/checks.h"

#include <fmt/format.h>

#include <set>

#include "base/text.h"

namespace wl::deployment {
namespace {

// Without a '=' find returns npos and substr yields the whole entry. The view points into the
// caller's string.
std::string_view NameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

base::Result<std::optional<docker::Container>> ContainerChecks::InspectManaged(const base::Context& ctx,
                                                                          const docker::Client& client) const {
  base::Result<std::optional<docker::Container>> found = client.Inspect(ctx, container_.name);
  // Tests the result before the optional inside it; both cases leave here, so the code below may
  // dereference twice.
  if (!found || !*found) return found;
  const auto& labels = (*found)->config.labels;
  auto label = labels.find(std::string(kOwnerLabelKey));
  // Key and value must match exactly: a value with a trailing space or another version suffix
  // counts as foreign.
  if (label == labels.end() || label->second != kOwnerLabelValue) {
    return base::Fail(
        fmt::format("the container name {} is already used by another application", base::Quote(container_.name)));
  }
  return found;
}

base::Result<std::optional<docker::Container>> ContainerChecks::InspectOwned(const base::Context& ctx,
                                                                        const docker::Client& client) const {
  base::Result<std::optional<docker::Container>> found = InspectManaged(ctx, client);
  if (!found || !*found) return found;
  // The ownership label has passed by now, so a mount error always concerns a container that
  // carries the launcher's label.
  if (base::Error e = CheckMounts(**found)) return base::Fail(e);
  return found;
}

base::Result<std::optional<docker::Container>> ContainerChecks::InspectRunnable(const base::Context& ctx,
                                                                           const docker::Client& client) const {
  base::Result<std::optional<docker::Container>> found = InspectOwned(ctx, client);
  if (!found || !*found) return found;
  if (base::Error e = CheckRuntime(**found)) return base::Fail(e);
  return found;
}

base::Error ContainerChecks::CheckMounts(const docker::Container& c) const {
  const ContainerConfig& def = container_;
  const std::string name = base::Quote(def.name);
  // The count, the duplicate check and the closed list of destinations work together: three
  // different destinations, each one of the three known, leave none missing. That is why no
  // separate check for a missing mount follows.
  if (c.mounts.size() != 3) {
    return base::New(fmt::format("container {}: expected 3 data mounts, found {}", name, c.mounts.size()));
  }
  const std::string& platform = def.launcher_platform;
  const std::string data_dst = def.DataMountPath();
  const std::string identity_dst(kIdentityMountPath);
  std::set<std::string> seen;
  for (const docker::Container::Mount& m : c.mounts) {
    if (!seen.insert(m.destination).second) {
      return base::New(fmt::format("container {}: duplicate mount destination {}", name, base::Quote(m.destination)));
    }
    bool matches = false;
    std::string expected;
    if (m.destination == def.home) {
      // A volume is identified by its name; its source path is Docker's own and is not compared.
      // Bind mounts below are compared by source instead.
      matches = m.type == "volume" && m.name == def.volume && m.rw;
      expected = fmt::format("type=volume volume={} writable=true", base::Quote(def.volume));
    } else if (m.destination == data_dst) {
      // The platform is passed along because Docker Desktop may report a Windows folder under a
      // Linux path, such as /host_mnt/c/Users/ann for C:\Users\ann.
      matches = m.type == "bind" && BindSourceMatches(m.source, def.data, platform) && m.rw;
      expected = fmt::format("type=bind source={} writable=true", base::Quote(def.data));
    } else if (m.destination == identity_dst) {
      // The one mount that must be read-only; a writable one is refused even when its source is
      // right.
      matches = m.type == "bind" && BindSourceMatches(m.source, def.identity_file, platform) && !m.rw;
      expected = fmt::format("type=bind source={} writable=false", base::Quote(def.identity_file));
    } else if (m.destination == "/etc/ssl/certs/ca-certificates.crt") {
      return base::New(fmt::format("container {}: unexpected CA bundle mount", name));
    } else {
      return base::New(fmt::format(
          "container {}: unexpected mount destination {}; expected destinations {}, {}, and {}", name,
          base::Quote(m.destination), base::Quote(def.home), base::Quote(data_dst), base::Quote(identity_dst)));
    }
    if (!matches) {
      return base::New(
          fmt::format("container {}: mount at {} does not match this Launcher's configuration.\nExpected: {}\n"
                      "Docker reported: type={} source={} volume={} writable={}",
                      name, base::Quote(m.destination), expected, base::Quote(m.type), base::Quote(m.source),
                      base::Quote(m.name), m.rw ? "true" : "false"));
    }
  }
  return base::Error();
}

base::Error ContainerChecks::CheckRuntime(const docker::Container& c) const {
  const ContainerConfig& def = container_;
  // The configured bindings, not the live ones: a stopped container has none
  // live, and the configuration is what a start would publish.
  const docker::PortMap& ports = c.host_config.port_bindings;
  auto published = ports.find("8080/tcp");
  // The order of the tests matters: the iterator is compared with end() before it is followed, and
  // the list must hold one binding before front() is read. An empty host_ip fails too, since
  // Docker takes it as all addresses.
  bool ports_ok = ports.size() == 1 && published != ports.end() && published->second.size() == 1 &&
                  published->second.front().host_ip == "127.0.0.1" && published->second.front().host_port == def.port &&
                  !c.host_config.publish_all_ports;
  if (!ports_ok) {
    return base::New("the managed container has an unexpected port mapping; inspect it in Docker before continuing");
  }

  if (c.host_config.network_mode != "bridge" || c.host_config.privileged || !c.host_config.pid_mode.empty() ||
      c.config.user != "0:0") {
    return base::New(
        "the managed container has unexpected runtime isolation settings; inspect it in Docker before continuing");
  }

  // Each wanted entry must occur exactly once, with no second value under its name. For a wanted
  // A=1, the pair A=1, A=1 gives exact 2 and A=1, A=2 sets other; both are refused. Variables that
  // the definition does not name are ignored.
  for (const std::string& want : def.environment()) {
    std::string_view want_name = NameOf(want);
    int exact = 0;
    bool other = false;
    for (const std::string& have : c.config.env) {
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
