// A connection to one local Docker engine and the questions the launcher asks
// it. Every query is one client command with fixed arguments, sent to the
// engine of the Docker context that was selected when the client connected.
//
// A Client is made per check or action and not shared between threads; it
// changes no state after Connect.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/log.h"
#include "launcher/docker/command.h"
#include "launcher/docker/container.h"

namespace wl::docker {

struct ConnectOptions {
  // The oldest engine major version accepted. Default: 28. Only tests lower
  // it, for an older engine that is what the machine has.
  int minimum_engine_major = 28;
  // Where the endpoint of the selected context is written once it is known,
  // also when the engine then fails to answer or is refused. Default: none.
  std::string* endpoint = nullptr;
};

struct ImageUsage {
  std::string id;    // as Docker lists it, possibly shortened
  int64_t size = 0;  // bytes; -1 when unreadable
};

struct DiskUse {
  std::map<std::string, int64_t> volumes;  // volume name -> bytes; -1 when unreadable
  std::vector<ImageUsage> images;
};

// A text the command printed, kept also when it failed.
struct LogText {
  std::string text;
  base::Error err;
};

class Client {
 public:
  // The engine endpoint of the selected context, such as
  // "unix:///var/run/docker.sock".
  const std::string& Endpoint() const { return endpoint_; }

  // The name of the Docker context in use.
  std::string context;
  // The engine is Docker Desktop's.
  bool desktop = false;
  // "amd64", "arm64", or Docker's own word for another processor.
  std::string architecture;

  // "--host" and the endpoint, then args.
  base::Result<std::string> Run(const base::Context& ctx, const std::vector<std::string>& args) const;
  base::Result<std::string> RunWithProgress(const base::Context& ctx, base::Writer* progress,
                                            const std::vector<std::string>& args) const;

  // The container of that exact name, or nothing when there is none.
  base::Result<std::optional<Container>> Inspect(const base::Context& ctx, const std::string& name) const;
  // The immutable ID ("sha256:...") of an image reference or ID.
  base::Result<std::string> Image(const base::Context& ctx, const std::string& reference) const;
  // Every image ID of the engine, intermediate images included.
  base::Result<std::vector<std::string>> ImageIDs(const base::Context& ctx) const;
  // The ID of a pulled release image, after checking that it is a Linux image
  // of the given architecture and that reference ("repository@digest") is
  // among its digests.
  base::Result<std::string> ReleaseImage(const base::Context& ctx, const std::string& reference,
                                         const std::string& architecture) const;
  base::Result<DiskUse> DiskUsage(const base::Context& ctx) const;
  // The last 80 log lines of a container since a time in Docker's form, or
  // of its whole log when since is empty; standard output and error
  // interleaved, capped at kOutputCap.
  LogText ContainerLogs(const base::Context& ctx, const std::string& container, const std::string& since) const;

 private:
  friend base::Result<Client> Connect(const base::Context& ctx, Command command, const ConnectOptions& opts);
  std::vector<std::string> WithHost(const std::vector<std::string>& args) const;

  Command command_;
  std::string endpoint_;
};

// Connects to the engine of the selected Docker context: its name ("context
// show"), its endpoint ("context inspect"), which must be on this computer,
// and the engine's answer to "info", which must be a Linux engine of at least
// opts.MinimumEngineMajor. An engine that does not answer gives an
// EngineUnavailableError; the user's remedies come as a one-entry field-error
// list.
base::Result<Client> Connect(const base::Context& ctx, Command command, const ConnectOptions& opts = {});

// Whether an endpoint is this computer's engine: a Unix socket or a named pipe.
bool IsLocalEndpoint(const std::string& endpoint);

}  // namespace wl::docker
