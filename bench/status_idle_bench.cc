// The cost of the window's status poll while nothing changes, in each state
// the window rests in: Wintrope running, Wintrope stopped, the engine refused
// as older than the launcher's minimum (the chooser), and Docker stopped. In
// each, two launchers side by side answer a status every 2 seconds, as the
// window asks for it. One keeps Docker's answers while nothing may have
// changed them (the launcher as it ships); the peer asks Docker everything at
// every poll. Over each state's window, the CPU time of each launcher process
// and all its children is read from /proc (utime and stime, its own and its
// descendants', the reaped ones included), and printed as a share of one core
// and as a ratio to the peer. Each poll's status is checked against the
// state's, and the polls of the window are counted.
//
// Needs the test bed's engine and registry (scripts/testbed); it takes the
// engine lock of the real-engine tests itself, so run it as it is:
//   build/default/bench/status_idle_bench
// The engine is stopped for the last state and started again at the end. It
// exits non-zero when a poll failed or a state missed the goal (under 0.03 of
// a core).
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "launcher/deployment/deployment.h"
#include "launcher/deployment/readiness.h"
#include "launcher/deployment/status.h"
#include "launcher/docker/discover.h"
#include "system/process/process.h"

namespace {

using namespace wl;
using std::chrono::seconds;

constexpr auto kPoll = std::chrono::seconds(2);
constexpr auto kWarmUp = std::chrono::seconds(8);
// Longer than the 30 s after which a failure is asked again.
constexpr auto kWindow = std::chrono::seconds(40);
constexpr double kGoal = 0.03;
const std::string kName = "wintrope-launcher-headless";

const base::Context& Bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

int64_t MonotonicNs() {
  timespec t;
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// Set while this run keeps the test bed's engine stopped: a run that dies
// starts it again.
std::atomic<bool> engine_stopped = false;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "status_idle_bench: %s\n", what.c_str());
  if (engine_stopped.exchange(false)) {
    std::string up = std::string(WL_SOURCE_DIR) + "/scripts/testbed/docker-up.sh";
    if (std::system(up.c_str()) != 0) std::fprintf(stderr, "status_idle_bench: docker-up.sh failed\n");
  }
  std::exit(2);
}

// The resting states, in the order measured, and what each poll must show.
enum class State { kRunning, kStopped, kRefused, kDockerStopped };
constexpr State kStates[] = {State::kRunning, State::kStopped, State::kRefused, State::kDockerStopped};

const char* Name(State s) {
  switch (s) {
    case State::kRunning: return "Wintrope running";
    case State::kStopped: return "Wintrope stopped";
    case State::kRefused: return "chooser, engine refused as too old";
    case State::kDockerStopped: return "Docker stopped";
  }
  return "";
}

bool Expected(State state, const deployment::Status& s) {
  switch (state) {
    case State::kRunning: return s.docker_ready && s.container_state == "running" && s.browser_ready;
    case State::kStopped: return s.docker_ready && s.container_state == "exited";
    case State::kRefused:
      return !s.docker_ready && s.message == "Wintrope needs Docker Engine 28 or newer. Update Docker, then check again.";
    case State::kDockerStopped: return !s.docker_ready && base::HasPrefix(s.message, "Docker is not available: ");
  }
  return false;
}

deployment::Options BenchOptions(const std::string& dir, bool watch, State state = State::kRunning) {
  deployment::Options o;
  o.state_path = base::JoinPath(dir, "config/wintrope-launcher/deployment.json");
  o.launcher_version = "0.3.0";
  o.host_user = {.platform = "linux", .home = base::JoinPath(dir, "home"), .uid = 1000, .gid = 1000, .time_zone = ""};
  o.host = std::make_shared<deployment::SystemHost>();
  // The test bed's engine is older than the launcher's minimum, which only
  // the chooser's state keeps.
  o.minimum_engine_major = state == State::kRefused ? 28 : 20;
  o.watch_docker = watch;
  return o;
}

std::unique_ptr<deployment::Deployment> MustOpen(const std::string& dir, bool watch, State state = State::kRunning) {
  base::Result<std::unique_ptr<deployment::Deployment>> d = deployment::Open(BenchOptions(dir, watch, state));
  if (!d) Die("open the deployment: " + d.error().Text());
  return std::move(*d);
}

// One launcher: a status every 2 seconds for the given time, each written to
// out as "<monotonic ns> <1 when it was the expected one>".
int Poll(const std::string& dir, bool watch, State state, int duration_s, const std::string& out_path) {
  std::unique_ptr<deployment::Deployment> d = MustOpen(dir, watch, state);
  std::ofstream out(out_path);
  const auto end = std::chrono::steady_clock::now() + seconds(duration_s);
  auto next = std::chrono::steady_clock::now();
  while (next < end) {
    deployment::Status s = d->GetStatus(Bg());
    const bool ok = Expected(state, s);
    out << MonotonicNs() << ' ' << (ok ? 1 : 0) << std::endl;
    next += kPoll;
    std::this_thread::sleep_until(next);
  }
  if (deployment::StatusWatch* w = d->status_watch()) {
    out << "rounds " << w->counts().rounds << " reused " << w->counts().reused << std::endl;
  }
  return 0;
}

// Clock ticks of a process and its descendants: their own utime and stime,
// and those of the children they reaped.
struct Proc {
  int ppid = 0;
  int64_t ticks = 0;
};
std::map<int, Proc> ReadProcs() {
  std::map<int, Proc> procs;
  DIR* dir = ::opendir("/proc");
  if (!dir) Die("read /proc");
  while (const dirent* e = ::readdir(dir)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream f("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string x; rest >> x;) fields.push_back(x);
    // From field 3 on: state ppid ... utime(14) stime(15) cutime(16) cstime(17).
    if (fields.size() < 15) continue;
    Proc p;
    p.ppid = std::atoi(fields[1].c_str());
    for (int i = 11; i <= 14; ++i) p.ticks += std::atoll(fields[i].c_str());
    procs[pid] = p;
  }
  ::closedir(dir);
  return procs;
}
double TreeSeconds(const std::map<int, Proc>& procs, int root) {
  int64_t ticks = 0;
  std::vector<int> todo = {root};
  while (!todo.empty()) {
    int pid = todo.back();
    todo.pop_back();
    auto it = procs.find(pid);
    if (it == procs.end()) continue;
    ticks += it->second.ticks;
    for (const auto& [child, p] : procs) {
      if (p.ppid == pid) todo.push_back(child);
    }
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The long-lived client among root's descendants that follows the engine's
// events, or 0.
int FindFollower(const std::map<int, Proc>& procs, int root) {
  for (const auto& [pid, p] : procs) {
    if (p.ppid != root) continue;
    std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(f)), {});
    if (cmdline.find(std::string("events") + '\0' + "--since") != std::string::npos) return pid;
  }
  return 0;
}

// The launchers' pids: this process's children that run --poll with mode.
int FindPoller(const std::map<int, Proc>& procs, const std::string& mode) {
  for (const auto& [pid, p] : procs) {
    if (p.ppid != ::getpid()) continue;
    std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(f)), {});
    if (cmdline.find(std::string("--poll") + '\0' + mode + '\0') != std::string::npos) return pid;
  }
  return 0;
}

struct Polls {
  int total = 0;
  int ok = 0;
  std::string counts;
};
Polls CountPolls(const std::string& path, int64_t from_ns, int64_t to_ns) {
  Polls polls;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (base::HasPrefix(line, "rounds ")) {
      polls.counts = line;
      continue;
    }
    std::istringstream f(line);
    int64_t at = 0;
    int ok = 0;
    f >> at >> ok;
    if (at < from_ns || at > to_ns) continue;
    ++polls.total;
    polls.ok += ok;
  }
  return polls;
}

std::map<std::string, std::string> Standin(const std::string& source) {
  system::ProcessOptions opts;
  opts.program = source + "/scripts/testbed/image.sh";
  base::Result<system::ProcessResult> run = system::RunProcess(Bg(), opts);
  if (!run || run->error) Die("the stand-in image: " + (run ? run->stderr_bytes : run.error().Text()));
  std::map<std::string, std::string> out;
  std::istringstream lines(run->stdout_bytes);
  for (std::string line; std::getline(lines, line);) {
    if (size_t eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

void Docker(const docker::Command& cmd, const std::vector<std::string>& args) {
  base::Result<std::string> out = cmd(Bg(), nullptr, args);
  if (!out) Die(out.error().Text());
}

void Script(const std::string& source, const std::string& name) {
  system::ProcessOptions opts;
  opts.program = source + "/scripts/testbed/" + name;
  base::Result<system::ProcessResult> run = system::RunProcess(Bg(), opts);
  if (!run || run->error) Die(name + " failed: " + (run ? run->stderr_bytes : run.error().Text()));
}

bool MeasureState(const std::string& self, const std::string& dir, State state);

int Measure(const std::string& self) {
  // The tests' lock on the managed container's name, volume and port.
  (void)base::MakeDirs("/tmp/wintrope-testbed", 0755);
  base::Result<base::Fd> lock = base::OpenFile("/tmp/wintrope-testbed/engine.lock", O_RDWR | O_CREAT, 0644);
  if (!lock || ::flock(lock->Get(), LOCK_EX) != 0) Die("take the engine lock");

  const std::string source = WL_SOURCE_DIR;
  Script(source, "docker-up.sh");
  std::map<std::string, std::string> standin = Standin(source);
  base::Result<docker::Command> cmd = docker::Discover();
  if (!cmd) Die(cmd.error().Text());
  if (!(*cmd)(Bg(), nullptr, {"image", "inspect", standin["WL_STANDIN_ID"]})) {
    Docker(*cmd, {"image", "pull", "--platform", "linux/amd64", standin["WL_STANDIN_REF"]});
  }

  char dir_template[] = "/tmp/wl-idle-bench-XXXXXX";
  if (!::mkdtemp(dir_template)) Die("make a folder");
  const std::string dir = dir_template;
  std::unique_ptr<deployment::Deployment> d = MustOpen(dir, false);
  (void)(*cmd)(Bg(), nullptr, {"container", "rm", "--force", kName});
  if (base::Error e = base::MakeDirs(d->container().data)) Die(e.Text());
  if (base::Error e = d->PrepareIdentity(Bg(), false)) Die(e.Text());
  Docker(*cmd, d->container().CreateArgs(standin["WL_STANDIN_ID"]));
  Docker(*cmd, {"container", "start", kName});
  base::Result<docker::Client> client = d->Connect(Bg());
  if (!client) Die(client.error().Text());
  if (base::Error e = d->readiness().WaitForBrowser(Bg(), *client, "")) Die(e.Text());

  // The one part of a kept status that still costs each poll: the browser
  // probe, a loopback GET without a process.
  constexpr int kProbes = 200;
  rusage r0, r1;
  ::getrusage(RUSAGE_SELF, &r0);
  for (int i = 0; i < kProbes; ++i) {
    if (!deployment::ProbeBrowser(Bg(), d->container().url())) Die("the browser probe failed");
  }
  ::getrusage(RUSAGE_SELF, &r1);
  auto cpu = [](const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  };
  std::printf("browser probe: %.3f ms CPU each (%d probes)\n", (cpu(r1) - cpu(r0)) * 1000 / kProbes, kProbes);

  bool all = true;
  for (State state : kStates) {
    if (state == State::kStopped) Docker(*cmd, {"container", "stop", "--time", "45", kName});
    if (state == State::kDockerStopped) {
      engine_stopped = true;
      Script(source, "docker-stop.sh");
    }
    all = MeasureState(self, dir, state) && all;
  }
  Script(source, "docker-up.sh");
  engine_stopped = false;
  (void)(*cmd)(Bg(), nullptr, {"container", "rm", "--force", kName});
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return all ? 0 : 1;
}

// Both launchers run the whole time; the window is measured inside it.
bool MeasureState(const std::string& self, const std::string& dir, State state) {
  const int duration = static_cast<int>((kWarmUp + kWindow).count()) + 4;
  const std::string watch_out = dir + "/watch.polls", full_out = dir + "/full.polls";
  auto launch = [&](const std::string& mode, const std::string& out) {
    return std::thread([&self, &dir, mode, out, duration, state] {
      system::ProcessOptions opts;
      opts.program = self;
      opts.args = {"--poll", mode, std::to_string(static_cast<int>(state)), dir, std::to_string(duration), out};
      base::Result<system::ProcessResult> run = system::RunProcess(Bg(), opts);
      if (!run || run->error) Die(mode + " launcher: " + (run ? run->stderr_bytes : run.error().Text()));
    });
  };
  std::thread watch_thread = launch("watch", watch_out);
  std::thread full_thread = launch("full", full_out);

  std::this_thread::sleep_for(kWarmUp);
  std::map<int, Proc> before = ReadProcs();
  const int64_t from_ns = MonotonicNs();
  const int watch_pid = FindPoller(before, "watch"), full_pid = FindPoller(before, "full");
  if (!watch_pid || !full_pid) Die("the launchers are not running");
  const double watch0 = TreeSeconds(before, watch_pid), full0 = TreeSeconds(before, full_pid);
  std::this_thread::sleep_for(kWindow);
  std::map<int, Proc> after = ReadProcs();
  const int64_t to_ns = MonotonicNs();
  const double watch_s = TreeSeconds(after, watch_pid) - watch0, full_s = TreeSeconds(after, full_pid) - full0;
  const int follower = FindFollower(before, watch_pid);
  const double follower_s =
      follower && FindFollower(after, watch_pid) == follower ? TreeSeconds(after, follower) - TreeSeconds(before, follower)
                                                              : -1;
  watch_thread.join();
  full_thread.join();

  const double window = static_cast<double>(to_ns - from_ns) / 1e9;
  const Polls watch_polls = CountPolls(watch_out, from_ns, to_ns), full_polls = CountPolls(full_out, from_ns, to_ns);
  const double watch_core = watch_s / window, full_core = full_s / window;
  std::printf("== %s: window %.1f s, a status every %lld s\n", Name(state), window,
              static_cast<long long>(kPoll.count()));
  std::printf("watching launcher: %.3f s CPU = %.4f of a core, %d polls (%d as expected); %s\n", watch_s, watch_core,
              watch_polls.total, watch_polls.ok, watch_polls.counts.c_str());
  std::printf("  of which the event follower's client: %.3f s (-1: none, or it restarted in the window)\n", follower_s);
  std::printf("full-query peer:   %.3f s CPU = %.4f of a core, %d polls (%d as expected)\n", full_s, full_core,
              full_polls.total, full_polls.ok);
  std::printf("ratio watching/full: %.3f; goal: under %.2f of a core: %s\n", full_s > 0 ? watch_s / full_s : 0.0,
              kGoal, watch_core < kGoal ? "met" : "MISSED");

  const int expected = static_cast<int>(window / static_cast<double>(kPoll.count())) - 1;
  bool whole = true;
  for (const Polls* p : {&watch_polls, &full_polls}) {
    if (p->total < expected || p->ok != p->total) whole = false;
  }
  if (!whole) std::printf("polls missing or failed: the measure does not count\n");
  std::fflush(stdout);
  return whole && watch_core < kGoal;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "--poll") {
    return Poll(argv[4], std::string(argv[2]) == "watch", static_cast<State>(std::atoi(argv[3])), std::atoi(argv[5]),
                argv[6]);
  }
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) Die("find this program");
  self[n] = '\0';
  return Measure(self);
}
