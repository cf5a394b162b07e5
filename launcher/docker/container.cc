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
      r.Text(b, "HostIp", &pb.HostIP, where);
      r.Text(b, "HostPort", &pb.HostPort, where);
      bindings.push_back(std::move(pb));
    }
  }
}

Container ReadContainer(FieldReader& r, const base::Json& c) {
  Container out;
  r.Text(c, "Id", &out.ID, "Id");
  r.Text(c, "Image", &out.Image, "Image");
  if (const base::Json* config = r.Object(c, "Config", "Config")) {
    r.TextMap(*config, "Labels", &out.Config.Labels, "Config.Labels");
    r.Text(*config, "User", &out.Config.User, "Config.User");
    r.Texts(*config, "Env", &out.Config.Env, "Config.Env");
  }
  if (const base::Json* state = r.Object(c, "State", "State")) {
    r.Text(*state, "Status", &out.State.Status, "State.Status");
    r.Text(*state, "StartedAt", &out.State.StartedAt, "State.StartedAt");
    r.Flag(*state, "Running", &out.State.Running, "State.Running");
    if (const base::Json* health = r.Object(*state, "Health", "State.Health")) {
      out.State.Health.emplace();
      r.Text(*health, "Status", &out.State.Health->Status, "State.Health.Status");
    }
  }
  if (const base::Json* host = r.Object(c, "HostConfig", "HostConfig")) {
    r.Text(*host, "NetworkMode", &out.HostConfig.NetworkMode, "HostConfig.NetworkMode");
    r.Text(*host, "PidMode", &out.HostConfig.PidMode, "HostConfig.PidMode");
    r.Flag(*host, "Privileged", &out.HostConfig.Privileged, "HostConfig.Privileged");
    r.Flag(*host, "PublishAllPorts", &out.HostConfig.PublishAllPorts, "HostConfig.PublishAllPorts");
    ReadPorts(r, *host, "PortBindings", &out.HostConfig.PortBindings, "HostConfig.PortBindings");
  }
  if (const base::Json* net = r.Object(c, "NetworkSettings", "NetworkSettings")) {
    ReadPorts(r, *net, "Ports", &out.NetworkSettings.Ports, "NetworkSettings.Ports");
  }
  if (const base::Json* mounts = r.Array(c, "Mounts", "Mounts")) {
    for (const base::Json& m : *mounts) {
      Container::Mount mount;
      if (!m.is_null() && !m.is_object()) {
        r.Mismatch(m, "an object", "Mounts");
        break;
      }
      r.Text(m, "Type", &mount.Type, "Mounts.Type");
      r.Text(m, "Name", &mount.Name, "Mounts.Name");
      r.Text(m, "Source", &mount.Source, "Mounts.Source");
      r.Text(m, "Destination", &mount.Destination, "Mounts.Destination");
      r.Flag(m, "RW", &mount.RW, "Mounts.RW");
      out.Mounts.push_back(std::move(mount));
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
