/*
 * Checks over a connection whether a server can be set up, by running shell commands and turning
 * each answer into a check with a status and a message. Inspector runs the probes in a fixed order
 * and gathers the checks, a one-line summary and a ready flag, which a single blocked check
 * clears. A probe that fails becomes a check of its own, so one failure does not stop the rest.
 * The administrative access step must come before the Docker step, which uses what it learned
 * about root and sudo. Inspect returns an error instead of the report when the context has ended.
 */
#include "launcher/remotedeployment/inspection.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "base/json.h"
#include "base/text.h"

namespace wl::remotedeployment {
namespace {

// 1.8 times 1,048,576 is 1,887,436.8, cut to whole KiB.
constexpr uint64_t kMinimumMemoryKib = 1'887'436;  // 1.8 GiB: the "2 GB" of the message, less what the kernel keeps
constexpr uint64_t kMinimumDiskKib = 10'485'760;      // 10 GiB
constexpr uint64_t kRecommendedDiskKib = 20'971'520;  // 20 GiB
constexpr int kMinimumEngine = 28;

// The variables are unset and the socket is named, so that the account's own Docker settings
// cannot lead the query to another engine.
constexpr std::string_view kEngineQuery =
    "env -u DOCKER_CONTEXT -u DOCKER_HOST -u DOCKER_TLS -u DOCKER_TLS_VERIFY -u DOCKER_CERT_PATH docker --host "
    "unix:///var/run/docker.sock info --format '{{json .}}'";

// The whole text as an unsigned decimal number.
std::optional<uint64_t> ParseUnsigned(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it can't use, so "12 kB" parses as 12 and is refused
  // only because end falls short. A number too large for 64 bits sets ec.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The whole text as a decimal integer with an optional sign ("+28").
std::optional<long long> ParseInteger(std::string_view s) {
  // from_chars takes a minus but no plus, so the plus is removed by hand. "+-5" must then be
  // refused here, or it would read as -5.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// kib in GiB with one decimal, without grouping: the exact quotient rounded
// to the nearest tenth, a tie going to the even digit as decimal printing of
// a binary fraction does (262,144 KiB is exactly 0.25 GiB and reads 0.2).
std::string Gib(uint64_t kib) {
  constexpr uint64_t kUnit = 1u << 20;
  // Split first, so that no product can overflow.
  const uint64_t fraction_tenths = kib % kUnit * 10;
  // q counts tenths of a GiB. For 1,887,436 KiB the whole part gives 10 and the rest, 838,860
  // times 10, gives 7 more with 1,048,568 left over; that is above half a unit, so q becomes 18
  // and the text "1.8".
  uint64_t q = kib / kUnit * 10 + fraction_tenths / kUnit;
  const uint64_t r = fraction_tenths % kUnit;
  // 786,432 KiB is exactly 0.75 GiB: q is 7 with half a unit left, and as 7 is odd it goes up to
  // "0.8".
  if (r > kUnit / 2 || (r == kUnit / 2 && q % 2 == 1)) ++q;
  return fmt::format("{}.{}", q / 10, q % 10);
}

bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsAsciiSpace(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !IsAsciiSpace(s[j])) ++j;
    // False only when trailing space ended the text, so no empty field is added.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Gives at least one line, even for empty text, and a final newline adds an empty last line.
// Callers that count lines trim the text first.
std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t end = s.find('\n', start);
    if (end == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
}

// Call only on a result that holds a value. The view points into that result's string, so the
// result must outlive it.
std::string_view Trimmed(const base::Result<std::string>& out) { return base::TrimUnicodeSpace(*out); }

// The sudo form of command for a user who is not root: the password, when
// there is one, only ever on standard input.
struct Sudo {
  std::string command;
  std::string standard_input;
};
Sudo AsSudo(std::string_view command, std::string_view sudo_password) {
  // With -n sudo fails instead of asking, so a missing password can't leave the command waiting
  // for input.
  if (sudo_password.empty()) return {fmt::format("sudo -n -- {}", command), ""};
  // -S reads the password from standard input up to the newline, and -p '' keeps a prompt out of
  // the output. The command line, which may be logged, never holds the password.
  return {fmt::format("sudo -S -p '' -- {}", command), fmt::format("{}\n", sudo_password)};
}

struct Engine {
  std::string server_version;
  std::string os_type;
};

// The two values of "docker info" output; keys match without regard to
// case, a later key over an earlier one; none for output that is not an
// object or a value that is not a text.
std::optional<Engine> ParseEngine(std::string_view text) {
  // In the document's order, so that the later of two keys wins.
  // The server's answer: only the two members are built.
  base::Result<base::OrderedJson> parsed = base::ParseOrdered(text, [](std::string_view key) {
    return base::EqualFold(key, "ServerVersion") || base::EqualFold(key, "OSType");
  });
  if (!parsed) return std::nullopt;
  const base::OrderedJson& doc = *parsed;
  if (!(doc.is_object() || doc.is_null())) return std::nullopt;
  Engine engine;
  // A null document gives an engine with empty fields, which Docker() then reports as one that
  // could not be checked.
  if (doc.is_null()) return engine;
  for (const auto& [key, value] : doc.items()) {
    std::string* into = base::EqualFold(key, "ServerVersion") ? &engine.server_version
                        : base::EqualFold(key, "OSType")      ? &engine.os_type
                                                              : nullptr;
    // A null value leaves what an earlier key of the same name set.
    if (into == nullptr || value.is_null()) continue;
    if (!value.is_string()) return std::nullopt;
    *into = value.get<std::string>();
  }
  return engine;
}

class Inspector {
 public:
  // Keeps references and a view, so the context, the connection and the password text must outlive
  // the inspector.
  Inspector(const base::Context& ctx, Connection& connection, std::string_view sudo_password, bool installed)
      : ctx_(ctx), connection_(connection), sudo_password_(sudo_password), installed_(installed) {}

  Inspection Run() {
    OperatingSystem();
    Processor();
    AdministrativeAccess();
    // Only success counts. A probe that could not run at all is reported the same way as a missing
    // systemd.
    const bool systemd = static_cast<bool>(Probe("test -d /run/systemd/system"));
    Add("System services", systemd ? kCheckPassed : kCheckBlocked,
        systemd ? "systemd is available." : "A running systemd system is required to keep Docker running after a restart.");
    const bool apt = static_cast<bool>(Probe("command -v apt-get"));
    Add("Package manager", apt ? kCheckPassed : kCheckBlocked,
        apt ? "APT is available." : "APT is required to install Docker.");
    Memory();
    Storage();
    std::string summary;
    // Holds only the parts that passed their step, in probe order, such as "Ubuntu 24.04 LTS · 4.0
    // GiB memory · 50.0 GiB free".
    for (const std::string& part : summary_) summary += (summary.empty() ? "" : " \u00b7 ") + part;
    result_.summary = std::move(summary);
    Docker();
    return std::move(result_);
  }

 private:
  base::Result<std::string> Probe(std::string_view command, std::string_view standard_input = "") {
    return connection_.Run(ctx_, command, standard_input);
  }

  void Add(std::string name, std::string_view status, std::string message) {
    // Nothing sets ready back to true. Info, warning and action checks leave it alone, so a server
    // that only lacks Docker is still ready.
    if (status == kCheckBlocked) result_.ready = false;
    result_.checks.push_back(Check{std::move(name), std::string(status), std::move(message)});
  }

  void OperatingSystem() {
    base::Result<std::string> out = Probe("cat /etc/os-release");
    std::map<std::string, std::string> values;
    if (out) values = ReleaseValues(*out);
    // operator[] yields an empty string for a missing key, so a failed probe and an incomplete
    // file both end in the first branch below.
    const std::string id = values["ID"];
    const std::string version = values["VERSION_ID"];
    if (id.empty() || version.empty()) {
      Add("Operating system", kCheckBlocked, "Could not identify the operating system.");
    } else if (id == "ubuntu" && (version == "24.04" || version == "26.04")) {
      std::string text = base::English("Ubuntu {} LTS", version);
      summary_.push_back(text);
      Add("Operating system", kCheckPassed, std::move(text));
    } else {
      Add("Operating system", kCheckBlocked,
          base::English("Ubuntu Server 24.04 or 26.04 LTS is required. Found {} {}.", id, version));
    }
  }

  void Processor() {
    base::Result<std::string> out = Probe("uname -m");
    std::string_view machine = out ? Trimmed(out) : std::string_view();
    if (machine == "x86_64" || machine == "aarch64") {
      Add("Processor", kCheckPassed, std::string(machine));
    } else {
      Add("Processor", kCheckBlocked, "An x86-64 or ARM64 processor is required.");
    }
  }

  void AdministrativeAccess() {
    base::Result<std::string> who = Probe("id -u");
    // If this probe fails, root_ and access_ both stay false and sudo is not tried.
    if (who) {
      root_ = Trimmed(who) == "0";
      if (root_) {
        access_ = true;
      } else {
        // Runs id through sudo and compares its answer with 0, which proves that commands really
        // run as root and not merely that sudo exists.
        Sudo sudo = AsSudo("sh -c 'id -u'", sudo_password_);
        base::Result<std::string> as_root = Probe(sudo.command, sudo.standard_input);
        access_ = as_root && Trimmed(as_root) == "0";
      }
    }
    if (access_) {
      Add("Administrative access", kCheckPassed, "Root access is available.");
    } else {
      Add("Administrative access", kCheckBlocked,
          "Root or sudo access is required. Check the user and, if needed, enter a separate sudo password.");
    }
  }

  void Memory() {
    base::Result<std::string> out = Probe("awk '/^MemTotal:/ {print $2}' /proc/meminfo");
    std::optional<uint64_t> kib = out ? ParseUnsigned(Trimmed(out)) : std::nullopt;
    if (!kib || *kib == 0) {
      Add("Memory", kCheckBlocked, "Could not read the server's memory capacity.");
    } else if (*kib >= kMinimumMemoryKib || installed_) {
      // The minimum is waived for a server that is already installed, but a capacity that is zero
      // or can't be read blocks there too.
      Add("Memory", kCheckInfo, base::English("{} GiB installed", Gib(*kib)));
      summary_.push_back(base::English("{} GiB memory", Gib(*kib)));
    } else {
      Add("Memory", kCheckBlocked,
          base::English("Wintrope needs a server with at least 2 GB of memory. This one has {} GiB.", Gib(*kib)));
    }
  }

  void Storage() {
    base::Result<std::string> out = Probe("df -Pk /var/lib");
    // A failed command and unreadable output both become an error, so the next check covers the
    // two together.
    base::Result<uint64_t> kib = out ? AvailableDisk(*out) : base::Result<uint64_t>(base::Fail(out.error()));
    if (!kib) {
      Add("Storage", kCheckBlocked, "Could not read free space on the filesystem containing /var/lib.");
    } else if (*kib == 0) {
      // Tested before the waiver for installed servers, so a full disk blocks them as well.
      Add("Storage", kCheckBlocked, "The filesystem containing /var/lib is full.");
    } else if (*kib >= kMinimumDiskKib || installed_) {
      if (*kib >= kRecommendedDiskKib) {
        Add("Storage", kCheckInfo, base::English("{} GiB available on the filesystem containing /var/lib", Gib(*kib)));
      } else {
        // Reached from 10 GiB up to just under 20 GiB, and below 10 GiB when installed: 5 GiB free
        // is a warning there but blocks a first setup.
        Add("Storage", kCheckWarning,
            base::English("Only {} GiB is free on the filesystem containing /var/lib. Conversations and updates "
                          "need room to grow, so 20 GB or more is better.",
                          Gib(*kib)));
      }
      summary_.push_back(base::English("{} GiB free", Gib(*kib)));
    } else {
      Add("Storage", kCheckBlocked,
          base::English("Wintrope needs at least 10 GB free to set up. {} GiB is free on the filesystem containing "
                        "/var/lib.",
                        Gib(*kib)));
    }
  }

  void Docker() {
    base::Result<std::string> found = Probe("command -v docker");
    if (!found) {
      const CommandExit* exit = base::As<CommandExit>(found.error());
      // The shell's "command -v" ends with status 1 when it finds nothing. Another status or a
      // connection error says nothing about Docker, so it blocks instead of promising an
      // installation.
      if (exit != nullptr && exit->status() == 1) {
        Add("Docker", kCheckAction, "Docker needs to be installed during setup.");
      } else {
        Add("Docker", kCheckBlocked, "Could not check whether Docker is installed. Check the connection and try again.");
      }
      return;
    }
    // Finding the program needs no rights, but the engine query below runs as root or through
    // sudo.
    if (!access_) {
      Add("Docker", kCheckBlocked, "Docker could not be checked without administrative access.");
      return;
    }
    Sudo query = root_ ? Sudo{std::string(kEngineQuery), ""} : AsSudo(kEngineQuery, sudo_password_);
    base::Result<std::string> info = Probe(query.command, query.standard_input);
    std::optional<Engine> engine = info ? ParseEngine(*info) : std::nullopt;
    std::optional<long long> major;
    // Takes the text before the first dot: "28.1.1" gives 28. Without a dot, find returns npos and
    // the whole text is parsed; an empty version gives no number.
    if (engine) major = ParseInteger(std::string_view(engine->server_version).substr(0, engine->server_version.find('.')));
    if (!major) {
      Add("Docker", kCheckBlocked, "Docker is installed, but its engine could not be checked. Start it and check again.");
    } else if (engine->os_type == "linux" && *major >= kMinimumEngine) {
      Add("Docker", kCheckPassed, base::English("Docker Engine {} is available.", engine->server_version));
    } else {
      // Covers both an engine that is too old and one whose OSType is not exactly "linux".
      Add("Docker", kCheckBlocked, "Docker Engine 28 or newer running Linux containers is required.");
    }
  }

  const base::Context& ctx_;
  Connection& connection_;
  std::string_view sudo_password_;
  bool installed_;
  // Set by AdministrativeAccess. root_ means the login user is root and needs no sudo; access_
  // means root can be reached either way.
  bool root_ = false;
  bool access_ = false;
  std::vector<std::string> summary_;
  Inspection result_{.ready = true};
};

}  // namespace

base::Result<Inspection> Inspect(const base::Context& ctx, Connection& connection, std::string_view sudo_password,
                                 bool installed) {
  Inspection result = Inspector(ctx, connection, sudo_password, installed).Run();
  // Once the context ends, remaining probes may fail and look like faults of the server, so the
  // whole report is dropped for the context's error.
  if (base::Error err = ctx.Err()) return base::Fail(err);
  return result;
}

std::map<std::string, std::string> ReleaseValues(std::string_view text) {
  std::map<std::string, std::string> values;
  for (std::string_view line : Lines(base::TrimUnicodeSpace(text))) {
    // Splits at the first "=", so a value may contain more of them. Lines without one are skipped,
    // and a repeated key keeps its last value.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view value = base::TrimUnicodeSpace(line.substr(eq + 1));
    // Strips quotes of either kind from both ends, so "24.04" in quotes reads as 24.04. A value
    // made only of quotes becomes empty, which also avoids a substr from npos.
    size_t first = value.find_first_not_of("\"'");
    value = first == std::string_view::npos ? std::string_view() : value.substr(first, value.find_last_not_of("\"'") - first + 1);
    values.insert_or_assign(std::string(line.substr(0, eq)), std::string(value));
  }
  return values;
}

base::Result<uint64_t> AvailableDisk(std::string_view text) {
  std::vector<std::string_view> lines = Lines(base::TrimUnicodeSpace(text));
  // With -P, df prints a heading and one line for the one path asked about; another count means
  // the output can't be read by position.
  if (lines.size() != 2) return base::Fail("unexpected disk capacity output");
  std::vector<std::string_view> fields = Fields(lines[1]);
  // More than six fields are allowed, since a mount point with spaces splits into several at the
  // end without moving the fourth.
  if (fields.size() < 6) return base::Fail("unexpected disk capacity output");
  // The fourth field is the available space in KiB: "/dev/sda1 40000000 10000000 30000000 25% /"
  // gives 30,000,000.
  std::optional<uint64_t> kib = ParseUnsigned(fields[3]);
  if (!kib) return base::Fail("unexpected disk capacity output");
  return *kib;
}

}  // namespace wl::remotedeployment
