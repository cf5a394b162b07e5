// The launcher updates itself for real: the real program, built as 0.9.0 and
// as 0.9.1 with test update settings (the loopback update service's address,
// the test CA, the test update key) and the test door beside its window, runs
// under a virtual display. The old build is installed into a folder; a
// loopback HTTPS update service publishes the new one, signed "ed25519" or
// "ed25519ph"; the running old launcher's UpdateService finds it, downloads
// it, checks it, replaces itself and starts again as the new one. The same
// harness serves the faults a release service, the install folder or the
// hand-over can bring: each is refused in the update dialog's own words, and
// afterwards the installed program is the old one, whole, and running.
//
// The test process is a child subreaper, so the replacement process and the
// restarted launcher, which the old launcher starts detached, are its
// children once their parents have ended.
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "base/encoding.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/http.h"
#include "base/json.h"
#include "shell/updater/digest.h"
#include "shell/updater/replacement.h"
#include "testing/releaseservice/launcher_manifest.h"
#include "testing/releaseservice/signer.h"
#include "testing/support/bed_lock.h"
#include "testing/support/server.h"
#include "testing/support/temp_dir.h"

extern char** environ;

namespace wl {
namespace {

using namespace std::chrono_literals;

constexpr char kOld[] = "0.9.0";
constexpr char kNew[] = "0.9.1";
constexpr char kManifestPath[] = "/api/launcher/v1/updates/stable";
constexpr char kNotesPath[] = "/api/launcher/v1/changelog/0.9.1";
constexpr char kArtifactPath[] = "/files/wintrope-launcher-0.9.1-linux-amd64";
constexpr char kNotes[] = "## 0.9.1\n\nNotes from the update service.";

constexpr char kDownloadFailed[] = "Wintrope Launcher could not download the update. Your current app is unchanged.";
constexpr char kVerifyFailed[] = "Wintrope Launcher could not verify the update. Your current app is unchanged.";
constexpr char kPrepareFailed[] = "Wintrope Launcher could not prepare the update. Your current app is unchanged.";
constexpr char kBusy[] = "Another Launcher update action is still running. Try again when it finishes.";

std::string Keys(std::string_view name) { return std::string(SELFUPDATE_KEYS) + "/" + std::string(name); }

// What the update service publishes, one field at a time changeable.
struct Release {
  std::string version = kNew;
  std::string signature_algo = "ed25519";
  std::string filename;      // "" names none
  std::string served;        // the artifact's bytes as served; "": the signed ones
  std::string signed_bytes;  // the bytes the manifest's digest and signature name; "": the new build
  int64_t size = -1;         // -1: the signed bytes' size
  bool wrong_signature = false;
  bool endless = false;  // the artifact never ends
};

// A virtual display of the test process's own; it ends with the process.
// Without -noreset it resets as its last client leaves, and a restarted
// launcher that connects just then cannot open the window.
class Display {
 public:
  static base::Result<Display> Start() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail("pipe");
    pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::dup2(fds[1], 3);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-noreset", "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
              nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    base::Fd read_end(fds[0]);
    std::string number;
    char c;
    struct pollfd p = {.fd = read_end.Get(), .events = POLLIN, .revents = 0};
    while (::poll(&p, 1, 60'000) > 0 && ::read(read_end.Get(), &c, 1) == 1 && c != '\n') number.push_back(c);
    if (number.empty()) return base::Fail("the virtual display did not start");
    return Display(pid, ":" + number);
  }
  const std::string& name() const { return name_; }
  void Stop() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }

 private:
  Display(pid_t pid, std::string name) : pid_(pid), name_(std::move(name)) {}
  pid_t pid_;
  std::string name_;
};

class SelfUpdateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The builds name the update service's port: every run on this machine
    // takes it in turn, till this suite ends (SelfUpdatePort takes it again).
    port_lock_ = new test::BedLock("selfupdate-port-" + std::to_string(SELFUPDATE_PORT));
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    auto display = Display::Start();
    ASSERT_TRUE(display) << display.error().Text();
    display_ = new Display(std::move(*display));
    auto pem = base::ReadFile(Keys("update-key.pem"));
    ASSERT_TRUE(pem) << pem.error().Text();
    auto key = releaseservice::SigningKey::FromPem(*pem);
    ASSERT_TRUE(key) << key.error().Text();
    key_ = new releaseservice::SigningKey(std::move(*key));
    auto server = test::Server::StartHttps(Keys("service.pem"), Keys("service-key.pem"), SELFUPDATE_PORT);
    ASSERT_TRUE(server) << server.error().Text();
    server_ = server->release();
    auto old_bytes = base::ReadFile(SELFUPDATE_OLD, 256 << 20);
    auto new_bytes = base::ReadFile(SELFUPDATE_NEW, 256 << 20);
    ASSERT_TRUE(old_bytes && new_bytes);
    old_build_ = new std::string(std::move(*old_bytes));
    new_build_ = new std::string(std::move(*new_bytes));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete key_;
    if (display_) display_->Stop();
    delete display_;
    delete old_build_;
    delete new_build_;
    // Last, once the port is free: given up with the suite, not the process,
    // since a later suite of this process takes it as another run would.
    delete port_lock_;
    port_lock_ = nullptr;
  }

  void SetUp() override {
    install_dir_ = root_.Join("opt/wintrope-launcher");
    std::filesystem::create_directories(install_dir_);
    installed_ = base::JoinPath(install_dir_, "wintrope-launcher");
    Install();
    home_ = root_.Join("home");
    std::filesystem::create_directories(root_.Join("run"));
    ::chmod(root_.Join("run").c_str(), 0700);
    staging_ = home_ + "/.cache/wintrope-launcher/updates";
    server_->Handle("GET", kNotesPath, test::Reply(200, "text/markdown", kNotes));
  }

  void TearDown() override {
    for (pid_t pid : running_) ::kill(pid, SIGKILL);
    // The launchers' web processes end once their launcher has gone; the
    // virtual display stays, so the reaping ends once a second passes
    // without an end.
    auto quiet_since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - quiet_since < 1s) {
      pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
      if (pid < 0) break;
      if (pid == 0) {
        std::this_thread::sleep_for(50ms);
      } else {
        quiet_since = std::chrono::steady_clock::now();
      }
    }
    if (mounted_) ::umount2(install_dir_.c_str(), MNT_DETACH);
  }

  void Install() { root_.Write("opt/wintrope-launcher/wintrope-launcher", *old_build_, 0755); }

  // Publishes release on the manifest address.
  void Publish(Release r) {
    if (r.signed_bytes.empty()) r.signed_bytes = *new_build_;
    if (r.served.empty() && !r.endless) r.served = r.signed_bytes;
    auto manifest = releaseservice::LauncherManifest(
        *key_, {.version = r.version, .url = kArtifactPath, .signature_algo = r.signature_algo}, r.signed_bytes);
    ASSERT_TRUE(manifest) << manifest.error().Text();
    base::OrderedJson& artifact = (*manifest)["artifacts"][0];
    if (r.wrong_signature) {
      auto other = key_->Sign(releaseservice::DigestOf("sha256", "other bytes"));
      ASSERT_TRUE(other);
      artifact["signature"] = base::Base64Encode(*other);
    }
    if (r.size >= 0) artifact["size"] = r.size;
    if (!r.filename.empty()) artifact["filename"] = r.filename;
    server_->Handle("GET", kManifestPath, test::Reply(200, "application/json", base::Dump(*manifest)));
    if (r.endless) {
      server_->Handle("GET", kArtifactPath, [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
          static const std::string block(1 << 16, 'x');
          return sink.write(block.data(), block.size());
        });
      });
    } else {
      auto bytes = std::make_shared<std::string>(std::move(r.served));
      // Served in blocks, so that the test's own memory does not double.
      server_->Handle("GET", kArtifactPath, [bytes](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(bytes->size(), "application/octet-stream",
                                 [bytes](size_t offset, size_t length, httplib::DataSink& sink) {
                                   return sink.write(bytes->data() + offset, std::min<size_t>(length, 1 << 16));
                                 });
      });
    }
  }

  // One running launcher, as its door line names it.
  struct Launcher {
    pid_t pid = 0;
    std::string version;
    std::string url;
    std::string token;
  };

  std::vector<std::string> Environment() const {
    return {"HOME=" + home_,
            "XDG_CONFIG_HOME=" + home_ + "/.config",
            "XDG_CACHE_HOME=" + home_ + "/.cache",
            "XDG_RUNTIME_DIR=" + root_.Join("run"),
            "DISPLAY=" + (no_display_ ? std::string(":65000") : display_->name()),
            "PATH=/usr/bin:/bin"};
  }

  // Starts program with args, standard output on the test's pipe (every
  // launcher it starts later writes its door line there too) and wait_fd as
  // its descriptor 3 when it is not -1.
  pid_t Spawn(const std::string& program, const std::vector<std::string>& args, int wait_fd = -1) {
    if (!out_.IsOpen()) {
      int fds[2];
      EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      out_ = base::Fd(fds[0]);
      write_end_ = base::Fd(fds[1]);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, write_end_.Get(), 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (wait_fd >= 0) posix_spawn_file_actions_adddup2(&actions, wait_fd, 3);
    std::vector<std::string> env = Environment();
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << program;
    return pid;
  }

  Launcher Start() {
    Spawn(installed_, {});
    return NextLauncher();
  }

  // The next door line on the pipe: a launcher that has started and listens.
  Launcher NextLauncher() {
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (pending_.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      struct pollfd p = {.fd = out_.Get(), .events = POLLIN, .revents = 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        ADD_FAILURE() << "no launcher announced itself; output so far: " << pending_ << "\nlog: " << Log();
        return {};
      }
      char buf[4096];
      ssize_t n = ::read(out_.Get(), buf, sizeof buf);
      if (n <= 0) {
        ADD_FAILURE() << "the launchers' output ended; so far: " << pending_;
        return {};
      }
      pending_.append(buf, static_cast<size_t>(n));
    }
    size_t nl = pending_.find('\n');
    auto line = base::Parse(pending_.substr(0, nl));
    pending_.erase(0, nl + 1);
    if (!line || !line->is_object() || !line->contains("pid")) {
      ADD_FAILURE() << "not a door line";
      return {};
    }
    Launcher l{(*line)["pid"].get<pid_t>(), (*line)["version"], (*line)["url"], (*line)["token"]};
    running_.push_back(l.pid);
    return l;
  }

  // A call's answer: {"ok":true,"result":...} or {"ok":false,"message":...}.
  static base::Json Call(const Launcher& l, const std::string& method) {
    base::http::Client client;
    client.allow_http = true;
    client.timeout = 5min;
    client.max_body_bytes = 1 << 20;
    std::string origin = l.url.substr(0, l.url.size() - 1);
    base::http::Request req{.method = "POST",
                            .url = l.url + "rpc/UpdateService." + method,
                            .headers = {{"Origin", origin},
                                        {std::string("X-Wintrope-Bridge"), l.token},
                                        {"Content-Type", "application/json"}},
                            .body = "[]"};
    auto res = client.Do(base::Context::Background(), req);
    if (!res) return {{"ok", false}, {"message", res.error().Text()}};
    auto answer = base::Parse(res->body);
    if (!answer || !answer->is_object()) return {{"ok", false}, {"message", res->body}};
    return *answer;
  }
  // The same, asked again while the check at start still runs.
  static base::Json CallWhenFree(const Launcher& l, const std::string& method) {
    for (int i = 0; i < 600; ++i) {
      base::Json answer = Call(l, method);
      if (answer.value("message", "").find(kBusy) == std::string::npos) return answer;
      std::this_thread::sleep_for(100ms);
    }
    return {{"ok", false}, {"message", "busy for a minute"}};
  }
  static base::Json Status(const Launcher& l) { return Call(l, "GetStatus")["result"]; }
  static std::string Outcome(const Launcher& l) {
    base::Json answer = CallWhenFree(l, "CheckForUpdates");
    return answer.value("ok", false) ? answer["result"].value("outcome", "?") : "error: " + answer.value("message", "");
  }

  // Ends a launcher as the desktop does and waits for it; its status. The
  // window takes SIGTERM as a quit once it runs, which may be after the door
  // has answered: until then the signal would end the process outright.
  int Stop(const Launcher& l) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!CatchesTerm(l.pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ::kill(l.pid, SIGTERM);
    return Wait(l.pid);
  }
  static bool CatchesTerm(pid_t pid) {
    auto status = base::ReadFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status ? status->find("SigCgt:") : std::string::npos;
    if (at == std::string::npos) return false;
    uint64_t caught = std::stoull(status->substr(at + 7), nullptr, 16);
    return (caught >> (SIGTERM - 1)) & 1;
  }
  int Wait(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    std::erase(running_, pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Whether the log comes to hold text within a minute.
  bool Logged(std::string_view text) const {
    for (int i = 0; i < 600; ++i) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "not logged: " << text << "\nlog: " << Log();
    return false;
  }
  std::string Log() const { return base::ReadFile(home_ + "/.config/wintrope-launcher/logs/launcher.log").value_or(""); }
  std::string InstalledBytes() const { return base::ReadFile(installed_, 256 << 20).value_or(""); }
  std::vector<std::string> InstallFolder() const { return test::FolderNames(install_dir_); }

  // After a refused update: the old program is in place, whole, and starts.
  void ExpectOldStillStarts() {
    EXPECT_TRUE(InstalledBytes() == *old_build_) << "the installed program changed";
    Launcher again = Start();
    EXPECT_EQ(again.version, kOld);
    EXPECT_EQ(Status(again)["currentVersion"], kOld);
    EXPECT_EQ(Stop(again), 0);
  }

  // The staged new build, as a finished download leaves it.
  std::string Stage() {
    std::filesystem::create_directories(staging_);
    ::chmod(staging_.c_str(), 0700);
    std::string staged = staging_ + "/wintrope-launcher";
    EXPECT_FALSE(base::WriteFileAtomic(staged, *new_build_));
    ::chmod(staged.c_str(), 0700);
    return staged;
  }
  // The replacement's arguments for the staged new build.
  std::vector<std::string> ReplacementArgs(std::chrono::milliseconds timeout = 60s, std::string staged = "",
                                           std::string_view digest_of = {}) const {
    shell::updater::Replacement r{
        .target = installed_,
        .staged = std::move(staged),
        .digest_algo = "sha256",
        .digest_hex = shell::updater::Hex(
            releaseservice::DigestOf("sha256", digest_of.empty() ? std::string_view(*new_build_) : digest_of)),
        .timeout = timeout};
    return r.Arguments(3);
  }

  // A process that stands for the old launcher: its pidfd, and it runs
  // until the test ends it.
  struct Stand {
    pid_t pid = 0;
    base::Fd pidfd;
  };
  Stand StandIn() {
    Stand s;
    s.pid = ::fork();
    if (s.pid == 0) {
      ::close(port_lock_->fd());  // a stand-in left behind must not hold the port's lock
      ::pause();
      ::_exit(0);
    }
    s.pidfd = base::Fd(static_cast<int>(::syscall(SYS_pidfd_open, s.pid, 0)));
    EXPECT_TRUE(s.pidfd.IsOpen());
    return s;
  }

  static inline test::BedLock* port_lock_ = nullptr;  // till the suite ends
  static inline Display* display_ = nullptr;
  static inline releaseservice::SigningKey* key_ = nullptr;
  static inline test::Server* server_ = nullptr;
  static inline std::string* old_build_ = nullptr;
  static inline std::string* new_build_ = nullptr;

  test::TempDir root_;
  std::string install_dir_, installed_, home_, staging_;
  bool mounted_ = false;
  bool no_display_ = false;  // launchers start with a display that is not there
  base::Fd out_, write_end_;
  std::string pending_;
  std::vector<pid_t> running_;
};

// With either signature form the real UpdateService finds 0.9.1 over 0.9.0,
// downloads and verifies it, restarts, and the new process runs from the
// installed path as 0.9.1 on the same data.
TEST_F(SelfUpdateTest, UpdatesItselfAndStartsAgainAsTheNewVersion) {
  for (const char* algo : {"ed25519", "ed25519ph"}) {
    SCOPED_TRACE(algo);
    Install();
    Publish({.signature_algo = algo});
    Launcher old = Start();
    ASSERT_EQ(old.version, kOld);

    EXPECT_EQ(Outcome(old), "update_found");
    base::Json status = Status(old);
    EXPECT_EQ(status["phase"], "available");
    EXPECT_EQ(status["latestVersion"], kNew);
    EXPECT_EQ(status["releaseNotes"], kNotes) << "the notes come from the update service, under the test CA";

    base::Json download = CallWhenFree(old, "DownloadUpdate");
    ASSERT_TRUE(download.value("ok", false)) << download.dump();
    EXPECT_EQ(download["result"]["phase"], "ready");
    EXPECT_EQ(download["result"]["progress"], 100);
    EXPECT_TRUE(InstalledBytes() == *old_build_) << "replaced before the restart";

    // The launcher quits as the restart begins, so the call's answer may be
    // the door's refusal of a stopping application; the proof is what follows.
    (void)Call(old, "RestartToUpdate");
    EXPECT_EQ(Wait(old.pid), 0);

    Launcher updated = NextLauncher();
    ASSERT_EQ(updated.version, kNew);
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(updated.pid) + "/exe", ec).string(), installed_);
    EXPECT_TRUE(InstalledBytes() == *new_build_);
    struct stat st;
    ASSERT_EQ(::stat(installed_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755);
    EXPECT_EQ(InstallFolder(), std::vector<std::string>{"wintrope-launcher"});

    base::Json now = Status(updated);
    EXPECT_EQ(now["currentVersion"], kNew);
    EXPECT_FALSE(now.contains("failure")) << now.dump();
    EXPECT_EQ(Outcome(updated), "current");
    EXPECT_EQ(Stop(updated), 0);

    const std::string data = "data=\"" + home_ + "/.wintrope\"";
    std::string log = Log();
    EXPECT_NE(log.find("launcher: started version=0.9.0 " + data), std::string::npos) << log;
    EXPECT_NE(log.find("launcher: started version=0.9.1 " + data), std::string::npos) << log;
    EXPECT_NE(log.find("launcher: update applied"), std::string::npos) << log;
  }
}

// Makes a folder unwritable for the life of the object: for root, whom mode
// bits do not stop, with the immutable flag; for another user by its mode.
class Immutable {
 public:
  explicit Immutable(const std::string& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    ok_ = Set(true);
  }
  ~Immutable() {
    if (ok_) Set(false);
  }
  bool ok() const { return ok_; }

 private:
  bool Set(bool on) {
    if (::geteuid() != 0) return ::fchmod(fd_.Get(), on ? 0555 : 0755) == 0;
    int flags = 0;
    if (::ioctl(fd_.Get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    return ::ioctl(fd_.Get(), FS_IOC_SETFLAGS, &flags) == 0;
  }
  base::Fd fd_;
  bool ok_ = false;
};

TEST_F(SelfUpdateTest, RefusedDownloadsLeaveTheOldVersion) {
  const std::string& build = *new_build_;
  std::string flipped = build;
  flipped[flipped.size() / 2] ^= 1;
  struct Case {
    const char* name;
    Release release;
    const char* failure;
    bool read_only_install = false;
  } cases[] = {
      {"wrong signature", {.wrong_signature = true}, kVerifyFailed},
      {"wrong digest", {.served = flipped}, kVerifyFailed},
      {"wrong digest, ed25519ph", {.signature_algo = "ed25519ph", .served = flipped}, kVerifyFailed},
      {"truncated download", {.served = build.substr(0, build.size() - 4096)}, kDownloadFailed},
      {"larger than announced", {.size = static_cast<int64_t>(build.size()) - 10}, kDownloadFailed},
      {"endless body", {.endless = true}, kDownloadFailed},
      {"install folder not writable", {}, kPrepareFailed, true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Publish(c.release);
    std::optional<Immutable> frozen;
    if (c.read_only_install) {
      frozen.emplace(install_dir_);
      ASSERT_TRUE(frozen->ok()) << "cannot make the install folder immutable";
    }
    Launcher l = Start();
    ASSERT_EQ(Outcome(l), "update_found");
    base::Json download = CallWhenFree(l, "DownloadUpdate");
    EXPECT_FALSE(download.value("ok", true)) << download.dump();
    base::Json status = Status(l);
    EXPECT_EQ(status["phase"], "available");
    EXPECT_EQ(status["failure"], c.failure) << status.dump();
    EXPECT_FALSE(Call(l, "RestartToUpdate").value("ok", true));
    EXPECT_EQ(Stop(l), 0);
    frozen.reset();
    ExpectOldStillStarts();
    // Nothing half-written stays in the staging folder.
    EXPECT_EQ(test::FolderNames(staging_), std::vector<std::string>{});
  }
}

TEST_F(SelfUpdateTest, BadManifestsAreNeverInstalled) {
  auto plain = test::Server::StartHttp();
  ASSERT_TRUE(plain);
  struct Case {
    const char* name;
    std::function<void()> serve;
    const char* outcome;
  } cases[] = {
      {"redirect to plain http",
       [&] {
         server_->Handle("GET", kManifestPath,
                         test::Redirect("http://127.0.0.1:" + std::to_string((*plain)->port()) + kManifestPath));
       },
       "error: "},
      {"redirect to another host",
       [&] { server_->Handle("GET", kManifestPath, test::Redirect(server_->Url(kManifestPath, "localhost"))); },
       "error: "},
      {"older version", [&] { Publish({.version = "0.8.0"}); }, "current"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.serve();
    Launcher l = Start();
    EXPECT_TRUE(Outcome(l).starts_with(c.outcome));
    EXPECT_FALSE(CallWhenFree(l, "DownloadUpdate").value("ok", true));
    EXPECT_EQ(Stop(l), 0);
    EXPECT_TRUE(InstalledBytes() == *old_build_);
  }
  std::string log = Log();
  EXPECT_NE(log.find("redirect leaves https"), std::string::npos) << log;
  EXPECT_NE(log.find("redirect leaves the release service"), std::string::npos) << log;
}

// A large release goes to its staged file as it arrives; the launcher's peak
// resident memory grows by far less than the file. The manifest's file name
// is a path, and stays a name: the release is staged under the updater's own.
TEST_F(SelfUpdateTest, LargeDownloadKeepsMemoryFlatAndFileNameStaysAName) {
  constexpr size_t kSize = size_t{160} << 20;
  std::string big(kSize, '\0');
  uint64_t x = 88172645463325252ull;
  for (size_t i = 0; i + 8 <= kSize; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(big.data() + i, &x, 8);
  }
  Publish({.filename = "../../../escaped-launcher", .signed_bytes = std::move(big)});
  Launcher l = Start();
  auto peak = [&] {
    auto status = base::ReadFile("/proc/" + std::to_string(l.pid) + "/status");
    size_t at = status ? status->find("VmHWM:") : std::string::npos;
    return at == std::string::npos ? int64_t{-1} : std::stoll(status->substr(at + 6)) * 1024;
  };
  ASSERT_EQ(Outcome(l), "update_found");
  int64_t before = peak();
  base::Json download = CallWhenFree(l, "DownloadUpdate");
  int64_t after = peak();
  EXPECT_EQ(download["result"]["phase"], "ready") << download.dump();
  ASSERT_GT(before, 0);
  // A quarter: the window's own start still grows the peak by some 20 MiB on
  // two busy cores, and a download held in memory would grow it by the whole.
  EXPECT_LT(after - before, static_cast<int64_t>(kSize / 4)) << "peak grew from " << before << " to " << after;
  EXPECT_EQ(Stop(l), 0);

  EXPECT_FALSE(std::filesystem::exists(root_.Join("escaped-launcher")));
  EXPECT_FALSE(std::filesystem::exists(root_.Join("home/escaped-launcher")));
  EXPECT_EQ(test::FolderNames(staging_), std::vector<std::string>{"wintrope-launcher"});
  struct stat st;
  ASSERT_EQ(::stat(staging_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  ASSERT_EQ(::stat((staging_ + "/wintrope-launcher").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(kSize));
}

// A replacement that fails once the old launcher has ended starts the
// installed program again, unchanged, and that launcher's first status says
// the update was not applied and why. The failures: the install folder full
// (a small tmpfs), the staged file changed after verification.
TEST_F(SelfUpdateTest, FailedReplacementsStartTheOldLauncherAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting the small install folder needs root";
  // Room for the old program and a little more, not for a second program.
  const std::string size = "size=" + std::to_string(old_build_->size() + (256 << 10));
  ASSERT_EQ(::mount("tmpfs", install_dir_.c_str(), "tmpfs", 0, size.c_str()), 0) << std::strerror(errno);
  mounted_ = true;
  Install();
  ASSERT_TRUE(InstalledBytes() == *old_build_);

  struct Case {
    const char* name;
    // Brings the replacement about; the program it fails in is the new build.
    std::function<void()> replace;
    // What the user reads, and what the log says of it.
    const char* why;
    const char* logged;
  } cases[] = {
      {"install folder full",
       [&] {
         Publish({});
         Launcher old = Start();
         ASSERT_EQ(Outcome(old), "update_found");
         ASSERT_TRUE(CallWhenFree(old, "DownloadUpdate").value("ok", false));
         (void)Call(old, "RestartToUpdate");
         EXPECT_EQ(Wait(old.pid), 0);
       },
       "the disk that holds Wintrope Launcher is full, so free up some space", "No space left on device"},
      {"staged file changed after verification",
       [&] {
         std::string staged = Stage();
         // Still a program that runs, but not the bytes that were verified.
         int fd = ::open(staged.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::write(fd, "!", 1), 1);
         ::close(fd);
         Stand old = StandIn();
         pid_t replacement = Spawn(staged, ReplacementArgs(), old.pidfd.Get());
         ::kill(old.pid, SIGKILL);
         EXPECT_EQ(Wait(old.pid), 128 + SIGKILL);
         EXPECT_EQ(Wait(replacement), 1);
       },
       "the downloaded update changed before it was installed, so download it again",
       "the staged launcher's digest changed"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.replace();
    Launcher again = NextLauncher();
    EXPECT_EQ(again.version, kOld);
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(again.pid) + "/exe", ec).string(), installed_);
    EXPECT_TRUE(InstalledBytes() == *old_build_) << "the installed program changed";
    EXPECT_EQ(InstallFolder(), std::vector<std::string>{"wintrope-launcher"});
    base::Json first = Status(again);
    const std::string failure = first.value("failure", "");
    EXPECT_TRUE(failure.starts_with("Wintrope Launcher could not install the update: ")) << first.dump();
    EXPECT_EQ(failure, std::string("Wintrope Launcher could not install the update: ") + c.why +
                           ". Your current app is unchanged.");
    if (first["phase"] == "idle") {
      EXPECT_EQ(first["dialog"]["kind"], "failed");
      EXPECT_EQ(first["dialog"]["description"], failure);
      EXPECT_EQ(first["notice"]["title"], "Wintrope Launcher wasn’t updated");
    } else {
      // The check at start found the release again: the failure stays beside it.
      EXPECT_EQ(first["phase"], "available") << first.dump();
      EXPECT_EQ(first["dialog"]["primaryAction"]["label"], "Retry update");
    }
    const std::string log = Log();
    size_t chain = log.rfind("launcher: update not applied: ");
    ASSERT_NE(chain, std::string::npos) << log;
    EXPECT_NE(log.substr(chain, log.find('\n', chain) - chain).find(c.logged), std::string::npos) << log;
    EXPECT_EQ(Stop(again), 0);
    EXPECT_EQ(test::FolderNames(staging_).size(), 1u) << "the note is taken once";
  }
}

// The staged file's name changes once the old launcher has checked and
// started it: another file is given that name, or the staging folder is
// removed, while the replacement waits. The replacement copies the program
// it runs from, whose digest was checked, so the update is applied; and when
// it fails for another reason then, its log line names the staged file and
// its note waits in the staging folder, made again, for the next start.
TEST_F(SelfUpdateTest, AStagedFileRenamedOrRemovedAfterItsStartIsStillItsOwnProgram) {
  server_->Handle("GET", kManifestPath, test::Reply(404, "text/plain", "no release"));
  struct Case {
    const char* name;
    std::function<void(const std::string& staged)> change;
    bool applies;  // else the digest given is not the program's
  } cases[] = {
      {"another file given its name",
       [](const std::string& staged) { ASSERT_FALSE(base::WriteFileAtomic(staged, "#!/bin/sh\nexit 0\n")); }, true},
      {"staging folder removed", [&](const std::string&) { std::filesystem::remove_all(staging_); }, true},
      {"staging folder removed, and the digest is another's",
       [&](const std::string&) { std::filesystem::remove_all(staging_); }, false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install();
    const std::string staged = Stage();
    Stand old = StandIn();
    pid_t replacement =
        Spawn(staged, ReplacementArgs(60s, staged, c.applies ? std::string_view() : "other bytes"), old.pidfd.Get());
    // Started from the staged file, the replacement now waits for the old
    // launcher; its file's name changes meanwhile.
    c.change(staged);
    ::kill(old.pid, SIGKILL);
    EXPECT_EQ(Wait(old.pid), 128 + SIGKILL);
    EXPECT_EQ(Wait(replacement), c.applies ? 0 : 1);

    Launcher next = NextLauncher();
    ASSERT_GT(next.pid, 0);
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(next.pid) + "/exe", ec).string(), installed_);
    EXPECT_EQ(InstallFolder(), std::vector<std::string>{"wintrope-launcher"});
    base::Json first = Status(next);
    const std::string log = Log();
    if (c.applies) {
      EXPECT_EQ(next.version, kNew);
      EXPECT_TRUE(InstalledBytes() == *new_build_) << "the installed program is not the new build";
      EXPECT_FALSE(first.contains("failure")) << first.dump();
    } else {
      EXPECT_EQ(next.version, kOld);
      EXPECT_TRUE(InstalledBytes() == *old_build_) << "the installed program changed";
      EXPECT_EQ(first.value("failure", ""),
                "Wintrope Launcher could not install the update: the downloaded update changed before it was "
                "installed, so download it again. Your current app is unchanged.")
          << first.dump();
      EXPECT_NE(log.find("launcher: update not applied: the staged launcher's digest changed (staged \"" + staged +
                         "\")\n"),
                std::string::npos)
          << log;
      EXPECT_EQ(test::FolderNames(staging_), std::vector<std::string>{}) << "the note is taken once";
    }
    EXPECT_EQ(log.find("find the installed launcher"), std::string::npos) << log;
    EXPECT_EQ(Stop(next), 0);
  }
}

// The real old launcher, stopped past the replacement's (short) wait, still
// holds the single-instance lock: the replacement leaves the installed
// program as it was and starts it only once the old launcher has ended, so
// that a launcher runs at the end instead of one that handed over to the
// old one and ended.
TEST_F(SelfUpdateTest, OldLauncherPastTheWaitStartsAgainOnceItHasEnded) {
  Launcher old = Start();
  ASSERT_EQ(old.version, kOld);
  (void)Status(old);  // answered once the start hooks have run
  base::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, old.pid, 0)));
  ASSERT_TRUE(pidfd.IsOpen());
  std::string staged = Stage();
  ASSERT_EQ(::kill(old.pid, SIGSTOP), 0);
  pid_t replacement = Spawn(staged, ReplacementArgs(1500ms), pidfd.Get());
  ASSERT_TRUE(Logged("launcher: update not applied: the running launcher did not end within 1500 ms"));

  // Well past the wait the replacement still waits, and nothing started.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(::waitpid(replacement, nullptr, WNOHANG), 0) << "the replacement ended while the old launcher ran";
  EXPECT_TRUE(Logged("launcher: the installed launcher starts again once the running one has ended"));
  struct pollfd p = {.fd = out_.Get(), .events = POLLIN, .revents = 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "a launcher announced itself while the old one ran";

  ASSERT_EQ(::kill(old.pid, SIGCONT), 0);
  EXPECT_EQ(Stop(old), 0);
  EXPECT_EQ(Wait(replacement), 1);
  Launcher again = NextLauncher();
  ASSERT_GT(again.pid, 0);
  EXPECT_EQ(again.version, kOld);
  std::error_code ec;
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(again.pid) + "/exe", ec).string(), installed_);
  EXPECT_TRUE(InstalledBytes() == *old_build_) << "the installed program changed";
  base::Json first = Status(again);
  EXPECT_EQ(first["currentVersion"], kOld);
  EXPECT_EQ(first.value("failure", ""),
            "Wintrope Launcher could not install the update: the running Launcher didn’t close in time. Your current "
            "app is unchanged.");
  // It is the one launcher, and it stays.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(::waitpid(again.pid, nullptr, WNOHANG), 0) << "the started launcher ended";
  EXPECT_EQ(Stop(again), 0);
}

// A run that finds the update service's port held by another run (a second
// build folder, or a second ctest run of this one) waits until that run has
// ended, rather than sharing the port, whose connections would then go to
// either run's service. This test stands for the other run: it takes
// the port's lock and listens on the port, alone.
TEST(SelfUpdatePort, ARunWaitsForAnotherRunOnThePort) {
  std::optional<test::BedLock> other(std::in_place, "selfupdate-port-" + std::to_string(SELFUPDATE_PORT));
  base::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // As the run's own service binds it (SO_REUSEPORT), and past the
  // connections of earlier runs that linger on the port.
  int yes = 1;
  ASSERT_EQ(::setsockopt(listener.Get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes), 0);
  ASSERT_EQ(::setsockopt(listener.Get(), SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes), 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(SELFUPDATE_PORT);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(listener.Get(), 16), 0);

  test::TempDir dir;
  const std::string out = dir.Join("run");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string self = "/proc/self/exe", filter = "--gtest_filter=SelfUpdateTest.BadManifestsAreNeverInstalled";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t run = 0;
  ASSERT_EQ(::posix_spawn(&run, self.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  // The run comes to wait for the lock; it must not end meanwhile.
  const std::string waiting = fmt::format("-> FLOCK  ADVISORY  WRITE {} ", run);
  bool waits = false;
  int status = 0;
  for (int i = 0; i < 600 && !waits; ++i) {
    if (::waitpid(run, &status, WNOHANG) == run) {
      run = 0;
      break;
    }
    waits = base::ReadFile("/proc/locks").value_or("").find(waiting) != std::string::npos;
    if (!waits) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(waits) << "the run did not wait for the port:\n" << base::ReadFile(out).value_or("");
  struct pollfd p = {.fd = listener.Get(), .events = POLLIN, .revents = 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the run reached the other run's port";

  listener.Reset();
  other.reset();
  if (run > 0) {
    ASSERT_EQ(::waitpid(run, &status, 0), run);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << base::ReadFile(out).value_or("");
}

// A wait handle that is no process descriptor (a regular file, as a broken
// hand-over could leave at that number) ends no wait: nothing is replaced,
// and the installed launcher runs.
TEST_F(SelfUpdateTest, RegularFileAsWaitHandleReplacesNothing) {
  std::string staged = Stage();
  base::Fd file(::open(root_.Write("some.log", "log lines\n").c_str(), O_RDONLY | O_CLOEXEC));
  pid_t replacement = Spawn(staged, ReplacementArgs(), file.Get());
  EXPECT_EQ(Wait(replacement), 1);
  Launcher l = NextLauncher();
  EXPECT_EQ(l.version, kOld);
  EXPECT_TRUE(InstalledBytes() == *old_build_);
  EXPECT_EQ(InstallFolder(), std::vector<std::string>{"wintrope-launcher"});
  std::string log = Log();
  EXPECT_NE(log.find("launcher: update not applied: descriptor 3 is not a process descriptor"), std::string::npos)
      << log;
  EXPECT_EQ(Status(l).value("failure", ""),
            "Wintrope Launcher could not install the update: something unexpected stopped it; the launcher log has "
            "the details. Your current app is unchanged.");
  EXPECT_EQ(Stop(l), 0);
}

// A replacement killed while its copy is being written leaves that copy; the
// next start removes it, and the installed program was never touched.
TEST_F(SelfUpdateTest, CopyLeftByAKilledReplacementIsRemovedAtStart) {
  std::string staged = Stage();
  base::Fd watch(::inotify_init1(IN_CLOEXEC));
  ASSERT_GE(::inotify_add_watch(watch.Get(), install_dir_.c_str(), IN_CREATE), 0);
  Stand old = StandIn();
  ::kill(old.pid, SIGKILL);
  Wait(old.pid);
  pid_t replacement = Spawn(staged, ReplacementArgs(), old.pidfd.Get());
  // Killed as soon as the copy appears: long before a program's worth of
  // bytes is written and flushed.
  bool killed = false;
  while (!killed) {
    struct pollfd p = {.fd = watch.Get(), .events = POLLIN, .revents = 0};
    ASSERT_GT(::poll(&p, 1, 60'000), 0) << "no copy appeared";
    alignas(struct inotify_event) char buf[4096];
    ssize_t n = ::read(watch.Get(), buf, sizeof buf);
    for (char* at = buf; at < buf + n;) {
      auto* e = reinterpret_cast<struct inotify_event*>(at);
      if (e->len && std::string_view(e->name).starts_with(shell::updater::kCopyPrefix)) {
        ::kill(replacement, SIGKILL);
        killed = true;
      }
      at += sizeof(struct inotify_event) + e->len;
    }
  }
  EXPECT_EQ(Wait(replacement), 128 + SIGKILL);
  std::vector<std::string> left = InstallFolder();
  ASSERT_EQ(left.size(), 2u) << "the kill came after the rename";
  EXPECT_TRUE(left[0].starts_with(shell::updater::kCopyPrefix)) << left[0];
  EXPECT_TRUE(InstalledBytes() == *old_build_);

  Launcher l = Start();
  EXPECT_EQ(l.version, kOld);
  (void)Status(l);  // answered once the start hooks have run
  EXPECT_EQ(InstallFolder(), std::vector<std::string>{"wintrope-launcher"});
  EXPECT_EQ(Stop(l), 0);
}

// A window that cannot open while the automatic check still waits for its
// manifest: the launcher ends with status 1 through its closing work, which
// ends the check's thread first; an exit under it crashed most times.
TEST_F(SelfUpdateTest, NoDisplayWhileACheckWaitsEndsWithStatusOne) {
  server_->Handle("GET", kManifestPath, server_->NeverAnswer());
  no_display_ = true;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Launcher l = Start();
    ASSERT_GT(l.pid, 0);
    EXPECT_EQ(Wait(l.pid), 1);
  }
  std::string log = Log();
  EXPECT_NE(log.find("open the window: cannot open the display"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("launcher: stopped\n")) << log;
}

}  // namespace
}  // namespace wl
