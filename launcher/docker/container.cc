/*
 * Turns the JSON list of a container inspection into Container records. ReadContainers parses the
 * text and checks the kind of the list and of its entries, ReadContainer fills one record part by
 * part, and ReadPorts serves the two port maps in it. One JsonReader goes through all of them and
 * gathers mismatches, so the helpers return no error of their own. ReadContainers asks it once at
 * the end, and an error there discards the records read so far.
 */
#include "launcher/docker/container.h"

#include "base/json.h"
#include "base/json_reader.h"

namespace wl::docker {
namespace {

// Adds to *out and stops at the first value of the wrong kind; what was added before stays, and
// the mismatch is left in r for ReadContainers to report.
void ReadPorts(base::JsonReader& r, const base::Json& obj, std::string_view key, PortMap* out, std::string_view where) {
  const base::Json& ports = r.Object(obj, key, where);
  for (auto it = ports.begin(); it != ports.end(); ++it) {
    // Makes the entry before looking at the value, so {"80/tcp": null} still gives the key
    // "80/tcp" with an empty list, unlike a port that is not named at all.
    std::vector<PortBinding>& bindings = (*out)[it.key()];
    if (it->is_null()) continue;  // an exposed port that is not published
    if (!it->is_array()) return r.Mismatch(*it, base::JsonKind::kArray, where);
    for (const base::Json& b : *it) {
      if (b.is_null()) continue;
      if (!b.is_object()) return r.Mismatch(b, base::JsonKind::kObject, where);
      PortBinding pb;
      r.Read(b, "HostIp", &pb.host_ip, where);
      r.Read(b, "HostPort", &pb.host_port, where);
      bindings.push_back(std::move(pb));
    }
  }
}

// c is an object or null: ReadContainers turns away the other kinds before calling.
Container ReadContainer(base::JsonReader& r, const base::Json& c) {
  Container out;
  r.Read(c, "Id", &out.id, "Id");
  r.Read(c, "Image", &out.image, "Image");
  const base::Json& config = r.Object(c, "Config", "Config");
  r.Read(config, "Labels", &out.config.labels, "Config.Labels");
  r.Read(config, "User", &out.config.user, "Config.User");
  r.Read(config, "Env", &out.config.env, "Config.Env");

  const base::Json& state = r.Object(c, "State", "State");
  r.Read(state, "Status", &out.state.status, "State.Status");
  r.Read(state, "StartedAt", &out.state.started_at, "State.StartedAt");
  r.Read(state, "FinishedAt", &out.state.finished_at, "State.FinishedAt");
  r.Read(state, "Running", &out.state.running, "State.Running");
  // Absent for an image without a health check.
  if (r.Member(state, "Health")) {
    // Set before its status is read, so health has a value even when the status text is empty.
    out.state.health.emplace();
    r.Read(r.Object(state, "Health", "State.Health"), "Status", &out.state.health->status, "State.Health.Status");
  }

  const base::Json& host = r.Object(c, "HostConfig", "HostConfig");
  r.Read(host, "NetworkMode", &out.host_config.network_mode, "HostConfig.NetworkMode");
  r.Read(host, "PidMode", &out.host_config.pid_mode, "HostConfig.PidMode");
  r.Read(host, "Privileged", &out.host_config.privileged, "HostConfig.Privileged");
  r.Read(host, "PublishAllPorts", &out.host_config.publish_all_ports, "HostConfig.PublishAllPorts");
  ReadPorts(r, host, "PortBindings", &out.host_config.port_bindings, "HostConfig.PortBindings");

  ReadPorts(r, r.Object(c, "NetworkSettings", "NetworkSettings"), "Ports", &out.network_settings.ports,
            "NetworkSettings.Ports");

  for (const base::Json& m : r.Array(c, "Mounts", "Mounts")) {
    // A null mount passes this check and still adds a record, whereas ReadPorts skips a null
    // binding.
    if (!m.is_null() && !m.is_object()) {
      r.Mismatch(m, base::JsonKind::kObject, "Mounts");
      // Ends only the mounts; the noted mismatch is what makes the whole read fail.
      break;
    }
    Container::Mount mount;
    r.Read(m, "Type", &mount.type, "Mounts.Type");
    r.Read(m, "Name", &mount.name, "Mounts.Name");
    r.Read(m, "Source", &mount.source, "Mounts.Source");
    r.Read(m, "Destination", &mount.destination, "Mounts.Destination");
    r.Read(m, "RW", &mount.rw, "Mounts.RW");
    out.mounts.push_back(std::move(mount));
  }
  return out;
}

}  // namespace

base::Result<std::vector<Container>> ReadContainers(std::string_view json) {
  base::Result<base::Json> doc = base::Parse(json);
  if (!doc) return base::Fail(doc.error());
  std::vector<Container> out;
  // A null document is an empty list, not an error.
  if (doc->is_null()) return out;
  base::JsonReader r;
  if (!doc->is_array()) {
    r.Mismatch(*doc, base::JsonKind::kArray, "the container list");
    return base::Fail(r.Err());
  }
  for (const base::Json& c : *doc) {
    if (!c.is_null() && !c.is_object()) {
      r.Mismatch(c, base::JsonKind::kObject, "a container");
      break;
    }
    out.push_back(ReadContainer(r, c));
  }
  // Has to come after the loop, as the readers above report only through r.
  if (base::Error e = r.Err()) return base::Fail(e);
  return out;
}

}  // namespace wl::docker
