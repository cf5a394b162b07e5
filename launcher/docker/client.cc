/*
 * Finds the engine of the selected Docker context, checks that it is local, runs Linux containers
 * and is new enough, and then answers questions about it by running client commands. Connect runs
 * "context show", "context inspect" and "info" in that order and stops at the first failure, so a
 * remote endpoint is not sent a command. Later queries go through WithHost, which keeps to the
 * endpoint found then, even if the user selects another context meanwhile. JSON answers are read
 * through a JsonReader, whose error is checked once after a group of reads.
 */
#include "launcher/docker/client.h"

#include <fmt/format.h>

#include <charconv>
#include <functional>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "base/json_reader.h"
#include "launcher/docker/humansize.h"
#include "launcher/docker/unavailable.h"
#include "common/formerrors/formerrors.h"

namespace wl::docker {
namespace {

// A remedy for the user: a one-entry, form-wide field-error list.
base::Error Problem(std::string message) {
  formerrors::List list;
  list.Add("", std::move(message));
  return list.ToError();
}

// Decodes a JSON record of the client's answer; null reads as an empty one.
base::Result<base::Json> Record(std::string_view text, std::string_view what) {
  base::Result<base::Json> doc = base::Parse(text);
  if (!doc) return doc;
  if (!doc->is_null() && !doc->is_object()) {
    base::JsonReader r;
    r.Mismatch(*doc, base::JsonKind::kObject, what);
    return base::Fail(r.Err());
  }
  return doc;
}

// The parts of "info" that Connect judges. A member missing from the answer leaves its field
// empty, and an empty os_type or server_version is then refused.
struct Info {
  std::string os_type, server_version, operating_system, architecture;
  std::vector<std::string> server_errors;
};

base::Result<Info> ReadInfo(std::string_view text) {
  base::Result<base::Json> doc = Record(text, "the engine information");
  if (!doc) return base::Fail(doc.error());
  Info info;
  base::JsonReader r;
  r.Read(*doc, "OSType", &info.os_type, "OSType");
  r.Read(*doc, "ServerVersion", &info.server_version, "ServerVersion");
  r.Read(*doc, "OperatingSystem", &info.operating_system, "OperatingSystem");
  r.Read(*doc, "Architecture", &info.architecture, "Architecture");
  r.Read(*doc, "ServerErrors", &info.server_errors, "ServerErrors");
  // The reads above go on after a mismatch; r keeps the error, and this one check covers all five.
  if (base::Error e = r.Err()) return base::Fail(e);
  return info;
}

// The endpoints of "context inspect": one per context.
base::Result<std::vector<std::string>> ReadContextEndpoints(std::string_view text) {
  base::Result<base::Json> doc = base::Parse(text);
  if (!doc) return base::Fail(doc.error());
  std::vector<std::string> hosts;
  // An empty list here makes Connect report that Docker did not identify one context.
  if (doc->is_null()) return hosts;
  base::JsonReader r;
  if (!doc->is_array()) {
    r.Mismatch(*doc, base::JsonKind::kArray, "the context list");
    return base::Fail(r.Err());
  }
  for (const base::Json& ctx : *doc) {
    if (!ctx.is_null() && !ctx.is_object()) {
      r.Mismatch(ctx, base::JsonKind::kObject, "a context");
      break;
    }
    // Stays empty when the context has no docker endpoint, or a null one, and is added all the
    // same, so that the result has one entry per context. Connect then refuses the empty endpoint
    // as not local.
    std::string host;
    const base::Json& endpoints = r.Object(ctx, "Endpoints", "Endpoints");
    // A map: its keys are matched exactly.
    auto docker = endpoints.find("docker");
    if (docker != endpoints.end() && !docker->is_null()) {
      if (docker->is_object()) {
        r.Read(*docker, "Host", &host, "Endpoints.docker.Host");
      } else {
        r.Mismatch(*docker, base::JsonKind::kObject, "Endpoints.docker");
      }
    }
    hosts.push_back(std::move(host));
  }
  if (base::Error e = r.Err()) return base::Fail(e);
  return hosts;
}

// The decimal number before the first "." of a version, or -1.
int MajorVersion(std::string_view version) {
  // Without a dot, find gives npos and the whole text is taken, so "28" reads as 28.
  std::string_view major = version.substr(0, version.find('.'));
  int n = -1;
  auto [ptr, ec] = std::from_chars(major.data(), major.data() + major.size(), n);
  // The number must fill the whole part before the dot: "20.10.24+dfsg1" gives 20, while
  // "v28.0.0", an empty version and a number too large for int give -1.
  if (major.empty() || ec != std::errc() || ptr != major.data() + major.size()) return -1;
  return n;
}

// Turns the engine's processor word into the one images carry, so that the result can be compared
// with an image's Architecture, as ReleaseImage does with its argument.
std::string ArchitectureWord(const std::string& docker_word) {
  if (docker_word == "x86_64") return "amd64";
  if (docker_word == "aarch64") return "arm64";
  return docker_word;
}

std::string Join(const std::vector<std::string>& texts, std::string_view sep) {
  std::string out;
  for (const std::string& t : texts) {
    if (!out.empty()) out += sep;
    out += t;
  }
  return out;
}

}  // namespace

bool IsLocalEndpoint(const std::string& endpoint) {
  return base::HasPrefix(endpoint, "unix:///") || base::HasPrefix(endpoint, "npipe:////./pipe/");
}

base::Result<Client> Connect(const base::Context& ctx, Command command, const ConnectOptions& opts) {
  // This command and the next ask the client about its own contexts, not an engine, so they run
  // without --host.
  base::Result<std::string> shown = command(ctx, nullptr, {"context", "show"});
  if (!shown) return base::Fail(shown.error());
  std::string name(base::TrimSpace(*shown));

  base::Result<std::string> inspected = command(ctx, nullptr, {"context", "inspect", name});
  if (!inspected) return base::Fail(inspected.error());
  base::Result<std::vector<std::string>> endpoints = ReadContextEndpoints(*inspected);
  if (!endpoints) return base::Fail(base::Wrap(endpoints.error(), "read Docker context"));
  if (endpoints->size() != 1) return base::Fail("Docker did not identify one context");
  std::string endpoint = endpoints->front();
  if (opts.endpoint != nullptr) *opts.endpoint = endpoint;
  if (!IsLocalEndpoint(endpoint)) {
    return base::Fail(Problem(base::English(
        "Docker context {} doesn’t use this computer’s Docker. Select a local Docker context, then check again.",
        base::Quote(name))));
  }

  Client client;
  // command is moved only after its last direct use. From here on commands go through client.Run,
  // which needs both command_ and endpoint_ set.
  client.command_ = std::move(command);
  client.endpoint_ = endpoint;
  client.context = name;
  base::Result<std::string> answer = client.Run(ctx, {"info", "--format", "{{json .}}"});
  // A failed "info" becomes an unavailable engine. An answer that arrives but cannot be read is a
  // plain error below, since something did answer.
  if (!answer) return base::Fail(EngineUnavailable(name, endpoint, answer.error()));
  base::Result<Info> info = ReadInfo(*answer);
  if (!info) return base::Fail(base::Wrap(info.error(), "read Docker engine type"));
  // Clients before 28 exit 0 when the engine does not answer and put the
  // failure into the answer; without this an unreachable engine would read
  // as one that runs no Linux containers.
  if (!info->server_errors.empty()) {
    return base::Fail(EngineUnavailable(name, endpoint, base::New(Join(info->server_errors, "; "))));
  }
  if (info->os_type != "linux") {
    return base::Fail(Problem(base::English(
        "Docker must run Linux containers. Switch to Linux containers in Docker Desktop, then check again.")));
  }
  int major = MajorVersion(info->server_version);
  // An unreadable version is -1 and is refused whatever minimum is set. With a minimum of 28,
  // "28.0.0" passes and "27.5.1" does not.
  if (major < 0 || major < opts.minimum_engine_major) {
    return base::Fail(Problem(base::English(
        "Wintrope needs Docker Engine {} or newer. Update Docker, then check again.", opts.minimum_engine_major)));
  }
  // A prefix, so that "Docker Desktop 4.40" counts too.
  client.desktop = base::HasPrefix(info->operating_system, "Docker Desktop");
  client.architecture = ArchitectureWord(info->architecture);
  return client;
}

std::vector<std::string> Client::WithHost(const std::vector<std::string>& args) const {
  // --host is an option of the docker command itself and must stand before the subcommand.
  std::vector<std::string> full = {"--host", endpoint_};
  full.insert(full.end(), args.begin(), args.end());
  return full;
}

base::Result<std::string> Client::Run(const base::Context& ctx, const std::vector<std::string>& args) const {
  return command_(ctx, nullptr, WithHost(args));
}

base::Result<std::string> Client::RunWithProgress(const base::Context& ctx, base::Writer* progress,
                                                  const std::vector<std::string>& args) const {
  return command_(ctx, progress, WithHost(args));
}

base::Result<std::optional<Container>> Client::Inspect(const base::Context& ctx, const std::string& name) const {
  // Anchored at both ends: the filter is a pattern, and a longer name that
  // holds this one is another container.
  base::Result<std::string> listed =
      Run(ctx, {"container", "ls", "--all", "--filter", "name=^/" + name + "$", "--format", "{{.ID}}"});
  if (!listed) return base::Fail(listed.error());
  // No match is an answer, not an error. Listing first keeps the two apart, since "container
  // inspect" fails for a name that does not exist.
  if (base::TrimSpace(*listed).empty()) return std::optional<Container>();
  base::Result<std::string> inspected = Run(ctx, {"container", "inspect", name});
  if (!inspected) return base::Fail(inspected.error());
  base::Result<std::vector<Container>> containers = ReadContainers(*inspected);
  if (!containers) return base::Fail(base::Wrap(containers.error(), "read container"));
  if (containers->size() != 1) return base::Fail("Docker did not return one container");
  return std::optional<Container>(std::move(containers->front()));
}

base::Result<std::string> Client::Image(const base::Context& ctx, const std::string& reference) const {
  base::Result<std::string> out = Run(ctx, {"image", "inspect", "--format", "{{.Id}}", reference});
  if (!out) return base::Fail(out.error());
  std::string id(base::TrimSpace(*out));
  // Without the prefix the answer could be a shortened ID or other text, which would not pin one
  // image.
  if (!base::HasPrefix(id, "sha256:")) return base::Fail("Docker did not return an immutable image ID");
  return id;
}

base::Result<std::vector<std::string>> Client::ImageIDs(const base::Context& ctx) const {
  base::Result<std::string> out = Run(ctx, {"image", "ls", "--all", "--quiet", "--no-trunc"});
  if (!out) return base::Fail(out.error());
  std::vector<std::string> ids;
  std::string_view rest = *out;
  // Splits on runs of whitespace, so blank lines and indentation give no empty IDs. The first
  // break ends after trailing whitespace or on empty output, the second after an ID that ends the
  // text. Repeated IDs are kept.
  while (true) {
    size_t start = rest.find_first_not_of(" \t\r\n\v\f");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    size_t end = rest.find_first_of(" \t\r\n\v\f");
    ids.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return ids;
}

base::Result<std::string> Client::ReleaseImage(const base::Context& ctx, const std::string& reference,
                                               const std::string& architecture) const {
  base::Result<std::string> out = Run(ctx, {"image", "inspect", "--format", "{{json .}}", reference});
  if (!out) return base::Fail(out.error());
  std::string id, os, arch;
  std::vector<std::string> digests;
  base::Result<base::Json> doc = Record(*out, "the image");
  // Parse errors and member errors meet in err, so that both get the same wrapping below.
  base::Error err = doc ? base::Error() : doc.error();
  if (doc) {
    base::JsonReader r;
    r.Read(*doc, "Id", &id, "Id");
    r.Read(*doc, "Os", &os, "Os");
    r.Read(*doc, "Architecture", &arch, "Architecture");
    r.Read(*doc, "RepoDigests", &digests, "RepoDigests");
    err = r.Err();
  }
  if (err) return base::Fail(base::Wrap(err, "inspect downloaded image"));
  bool listed = false;
  // Compared in full: a digest that merely starts with reference does not count. A null
  // RepoDigests leaves the list empty, and the image is refused.
  for (const std::string& d : digests) listed = listed || d == reference;
  if (os != "linux" || arch != architecture || !listed || !base::HasPrefix(id, "sha256:")) {
    return base::Fail("downloaded image does not match the verified Wintrope release or Docker platform");
  }
  return id;
}

base::Result<DiskUse> Client::DiskUsage(const base::Context& ctx) const {
  base::Result<std::string> out = Run(ctx, {"system", "df", "--verbose", "--format", "{{json .}}"});
  if (!out) return base::Fail(out.error());
  base::Result<base::Json> doc = Record(*out, "the disk usage");
  if (!doc) return base::Fail(base::Wrap(doc.error(), "read Docker disk usage"));
  DiskUse use;
  base::JsonReader r;
  // A text that is no size becomes -1 instead of an error, so one "N/A" does not lose the other
  // entries; "12 kB" gives 12000. A Size that is not a text is still an error, from r.Read.
  auto size = [](const std::string& text) -> int64_t {
    base::Result<int64_t> n = ParseHumanSize(text);
    return n ? *n : -1;
  };
  // Each entry of a list: an object with a name and a size text.
  auto entries = [&](std::string_view list, std::string_view name_key,
                     const std::function<void(std::string name, int64_t size)>& take) {
    for (const base::Json& entry : r.Array(*doc, list, list)) {
      // Leaves only this list. The error stays in r and is returned after both lists.
      if (!entry.is_null() && !entry.is_object()) return r.Mismatch(entry, base::JsonKind::kObject, list);
      std::string name, bytes;
      r.Read(entry, name_key, &name, fmt::format("{}.{}", list, name_key));
      r.Read(entry, "Size", &bytes, fmt::format("{}.Size", list));
      take(std::move(name), size(bytes));
    }
  };
  entries("Images", "ID", [&](std::string id, int64_t bytes) { use.images.push_back({std::move(id), bytes}); });
  // A volume name that appears twice keeps its last size, while images keep each entry in Docker's
  // order.
  entries("Volumes", "Name", [&](std::string name, int64_t bytes) { use.volumes[name] = bytes; });
  if (base::Error e = r.Err()) return base::Fail(base::Wrap(e, "read Docker disk usage"));
  return use;
}

LogText Client::ContainerLogs(const base::Context& ctx, const std::string& container, const std::string& since) const {
  LimitedOutput output;
  std::vector<std::string> args = {"container", "logs"};
  if (!since.empty()) args.insert(args.end(), {"--since", since});
  args.insert(args.end(), {"--tail", "80", container});
  // The returned text is not used. The log is what reached output, which is there even when the
  // command fails.
  base::Result<std::string> out = RunWithProgress(ctx, &output, args);
  return {output.Bytes(), out ? base::Error() : out.error()};
}

}  // namespace wl::docker
