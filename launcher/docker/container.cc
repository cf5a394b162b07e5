#include "launcher/docker/container.h"

#include "base/json.h"
#include "launcher/docker/fieldreader.h"

namespace wl::docker {
namespace {

void ReadPorts(FieldReader& r, const base::Json& obj, std::string_view key, PortMap* out, std::string_view where) {
  const base::Json* ports = r.Object(obj, key, where);
  if (!ports) return;
  for (auto it = ports->begin(); it != ports->end(); ++it) {
    std::vector<PortBinding>& bindings = (*out)[it.key()];
    if (it->is_null()) continue;  // an exposed port that is not published
    if (!it->is_array()) return r.Mismatch(*it, "a list", where);
    for (const base::Json& b : *it) {
      if (b.is_null()) continue;
      if (!b.is_object()) return r.Mismatch(b, "an object", where);
      PortBinding pb;
      r.Text(b, "HostIp", &pb.host_ip, where);
      r.Text(b, "HostPort", &pb.host_port, where);
      bindings.push_back(std::move(pb));
    }
  }
}

Container ReadContainer(FieldReader& r, const base::Json& c) {
  Container out;
  r.Text(c, "Id", &out.id, "Id");
  r.Text(c, "Image", &out.image, "Image");
  if (const base::Json* config = r.Object(c, "Config", "Config")) {
    r.TextMap(*config, "Labels", &out.config.labels, "Config.Labels");
    r.Text(*config, "User", &out.config.user, "Config.User");
    r.Texts(*config, "Env", &out.config.env, "Config.Env");
  }
  if (const base::Json* state = r.Object(c, "State", "State")) {
    r.Text(*state, "Status", &out.state.status, "State.Status");
    r.Text(*state, "StartedAt", &out.state.started_at, "State.StartedAt");
    r.Text(*state, "FinishedAt", &out.state.finished_at, "State.FinishedAt");
    r.Flag(*state, "Running", &out.state.running, "State.Running");
    if (const base::Json* health = r.Object(*state, "Health", "State.Health")) {
      out.state.health.emplace();
      r.Text(*health, "Status", &out.state.health->status, "State.Health.Status");
    }
  }
  if (const base::Json* host = r.Object(c, "HostConfig", "HostConfig")) {
    r.Text(*host, "NetworkMode", &out.host_config.network_mode, "HostConfig.NetworkMode");
    r.Text(*host, "PidMode", &out.host_config.pid_mode, "HostConfig.PidMode");
    r.Flag(*host, "Privileged", &out.host_config.privileged, "HostConfig.Privileged");
    r.Flag(*host, "PublishAllPorts", &out.host_config.publish_all_ports, "HostConfig.PublishAllPorts");
    ReadPorts(r, *host, "PortBindings", &out.host_config.port_bindings, "HostConfig.PortBindings");
  }
  if (const base::Json* net = r.Object(c, "NetworkSettings", "NetworkSettings")) {
    ReadPorts(r, *net, "Ports", &out.network_settings.ports, "NetworkSettings.Ports");
  }
  if (const base::Json* mounts = r.Array(c, "Mounts", "Mounts")) {
    for (const base::Json& m : *mounts) {
      Container::Mount mount;
      if (!m.is_null() && !m.is_object()) {
        r.Mismatch(m, "an object", "Mounts");
        break;
      }
      r.Text(m, "Type", &mount.type, "Mounts.Type");
      r.Text(m, "Name", &mount.name, "Mounts.Name");
      r.Text(m, "Source", &mount.source, "Mounts.Source");
      r.Text(m, "Destination", &mount.destination, "Mounts.Destination");
      r.Flag(m, "RW", &mount.rw, "Mounts.RW");
      out.mounts.push_back(std::move(mount));
    }
  }
  return out;
}

}  // namespace

base::Result<std::vector<Container>> ReadContainers(std::string_view json) {
  base::Result<base::Json> doc = base::Parse(json);
  if (!doc) return base::Fail(doc.error());
  std::vector<Container> out;
  if (doc->is_null()) return out;
  FieldReader r;
  if (!doc->is_array()) {
    r.Mismatch(*doc, "a list", "the container list");
    return base::Fail(r.Err());
  }
  for (const base::Json& c : *doc) {
    if (!c.is_null() && !c.is_object()) {
      r.Mismatch(c, "an object", "a container");
      break;
    }
    out.push_back(ReadContainer(r, c));
  }
  if (base::Error e = r.Err()) return base::Fail(e);
  return out;
}

}  // namespace wl::docker
