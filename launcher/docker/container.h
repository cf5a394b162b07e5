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
  std::string host_ip;  // "HostIp"
  std::string host_port;
};

// A port key such as "8080/tcp" -> its bindings.
using PortMap = std::map<std::string, std::vector<PortBinding>>;

struct Container {
  std::string id;     // "Id"
  std::string image;  // the ID of the image it was created from
  struct ConfigPart {
    std::map<std::string, std::string> labels;
    std::string user;
    std::vector<std::string> env;  // "NAME=value"
  } config;
  struct StatePart {
    std::string status;
    std::string started_at;   // Docker's time text; "0001-01-01T00:00:00Z" when never started
    // When the last run ended; "0001-01-01T00:00:00Z" when none has. While a
    // run goes on, that is the run before it.
    std::string finished_at;
    bool running = false;
    struct HealthPart {
      std::string status;
    };
    std::optional<HealthPart> health;  // absent for an image without a health check
  } state;
  struct HostConfigPart {
    std::string network_mode;
    std::string pid_mode;
    bool privileged = false;
    bool publish_all_ports = false;
    PortMap port_bindings;
  } host_config;
  struct NetworkSettingsPart {
    PortMap ports;
  } network_settings;
  struct Mount {
    std::string type;
    std::string name;
    std::string source;
    std::string destination;
    bool rw = false;
  };
  std::vector<Mount> mounts;
};

// The records of "container inspect": a JSON list. An error names the first
// member that is not of its kind, or the parser's complaint.
base::Result<std::vector<Container>> ReadContainers(std::string_view json);

}  // namespace wl::docker
