// The parts of Docker's container inspection that the launcher reads.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace wl::docker {

struct PortBinding {
  std::string HostIP;  // "HostIp"
  std::string HostPort;
};

// A port key such as "8080/tcp" -> its bindings.
using PortMap = std::map<std::string, std::vector<PortBinding>>;

struct Container {
  std::string ID;     // "Id"
  std::string Image;  // the ID of the image it was created from
  struct ConfigPart {
    std::map<std::string, std::string> Labels;
    std::string User;
    std::vector<std::string> Env;  // "NAME=value"
  } Config;
  struct StatePart {
    std::string Status;
    std::string StartedAt;  // Docker's time text; "0001-01-01T00:00:00Z" when never started
    bool Running = false;
    struct HealthPart {
      std::string Status;
    };
    std::optional<HealthPart> Health;  // absent for an image without a health check
  } State;
  struct HostConfigPart {
    std::string NetworkMode;
    std::string PidMode;
    bool Privileged = false;
    bool PublishAllPorts = false;
    PortMap PortBindings;
  } HostConfig;
  struct NetworkSettingsPart {
    PortMap Ports;
  } NetworkSettings;
  struct Mount {
    std::string Type;
    std::string Name;
    std::string Source;
    std::string Destination;
    bool RW = false;
  };
  std::vector<Mount> Mounts;
};

// The records of "container inspect": a JSON list. An error names the first
// member that is not of its kind, or the parser's complaint.
base::Result<std::vector<Container>> ReadContainers(std::string_view json);

}  // namespace wl::docker
