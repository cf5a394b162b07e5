// The launcher updates itself for real: the host built as the old version is
// installed into a folder, a loopback HTTPS release service (test CA, a key
// made for this run) publishes the host built as the new version, and the
// running old launcher finds it, downloads it, checks it, replaces itself and
// starts again as the new one. The same harness serves the faults a release
// service or the install folder can bring; each is refused in the update
// dialog's own words and the old version still starts.
//
// The test process is a child subreaper, so the replacement process and the
// restarted launcher, which the old launcher starts detached, are its
// children once their parents have ended.
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/encoding.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/http.h"
#include "base/json.h"
#include "shell/updater/digest.h"
#include "testing/releaseservice/signer.h"
#include "testing/support/server.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_ca.h"

namespace wl {
namespace {

using namespace std::chrono_literals;

constexpr char kOld[] = "0.9.0";
constexpr char kNew[] = "0.9.1";
constexpr char kManifestPath[] = "/api/launcher/v1/updates/stable";
constexpr char kArtifactPath[] = "/files/wintrope-launcher-0.9.1-linux-amd64";

constexpr char kDownloadFailed[] = "Wintrope Launcher could not download the update. Your current app is unchanged.";
constexpr char kVerifyFailed[] = "Wintrope Launcher could not verify the update. Your current app is unchanged.";
constexpr char kPrepareFailed[] = "Wintrope Launcher could not prepare the update. Your current app is unchanged.";

std::string Sha256(std::string_view bytes) {
  auto h = shell::updater::Hasher::New("sha256");
  h->Update(bytes);
  return h->Finish();
}

// What the release service publishes, one field at a time changeable.
struct Release {
  std::string version = kNew;
  std::string filename;             // "" names none
  std::string served;               // the artifact's bytes as served
  std::string signed_bytes;         // the bytes whose digest the manifest names
  int64_t size = -1;                // -1: the signed bytes' size
  bool wrong_signature = false;
  bool endless = false;             // the artifact never ends
};

class SelfUpdateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    auto ca = test::TestCa::Create();
    ASSERT_TRUE(ca) << ca.error().Text();
    ca_ = ca->release();
    auto key = releaseservice::SigningKey::Generate();
    ASSERT_TRUE(key) << key.error().Text();
    key_ = new releaseservice::SigningKey(std::move(*key));
    auto server = test::Server::StartHttps(*ca_);
    ASSERT_TRUE(server) << server.error().Text();
    server_ = server->release();
    auto old_bytes = base::ReadFile(SELFUPDATE_HOST_OLD, 256 << 20);
    auto new_bytes = base::ReadFile(SELFUPDATE_HOST_NEW, 256 << 20);
    ASSERT_TRUE(old_bytes && new_bytes);
    old_build_ = new std::string(std::move(*old_bytes));
    new_build_ = new std::string(std::move(*new_bytes));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete key_;
    delete ca_;
    delete old_build_;
    delete new_build_;
  }

  void SetUp() override {
    install_dir_ = root_.Join("opt/wintrope-launcher");
    std::filesystem::create_directories(install_dir_);
    installed_ = base::JoinPath(install_dir_, "wintrope-launcher");
    root_.Write("opt/wintrope-launcher/wintrope-launcher", *old_build_, 0755);
    home_ = root_.Join("home");
    base::Json config = {{"manifestUrl", server_->Url(kManifestPath)},
                         {"publicKey", key_->PublicKeyBase64()},
                         {"caFile", ca_->ca_file()}};
    root_.Write("home/.config/wintrope-launcher/selfupdate-host.json", base::Dump(config));
  }

  void TearDown() override {
    for (pid_t pid : running_) ::kill(pid, SIGKILL);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  // Publishes release on the manifest address.
  void Publish(Release r) {
    if (r.signed_bytes.empty()) r.signed_bytes = *new_build_;
    if (r.served.empty() && !r.endless) r.served = r.signed_bytes;
    const std::string digest = Sha256(r.signed_bytes);
    auto signature = key_->Sign(r.wrong_signature ? Sha256("other bytes") : digest);
    ASSERT_TRUE(signature);
    base::OrderedJson payload = {
        {"schemaVersion", 1},
        {"Product", "wintrope-launcher"},
        {"Version", r.version},
        {"Channel", "stable"},
        {"Artifacts",
         {{{"Platform", "linux"}, {"Arch", "amd64"}, {"DigestAlgo", "sha256"}, {"Digest", base::Base64Encode(digest)}}}}};
    auto envelope = key_->Envelope(base::Dump(payload));
    ASSERT_TRUE(envelope);
    base::Json artifact = {{"url", kArtifactPath},
                           {"platform", "linux"},
                           {"arch", "amd64"},
                           {"size", r.size >= 0 ? r.size : static_cast<int64_t>(r.signed_bytes.size())},
                           {"digestAlgo", "sha256"},
                           {"digest", base::Base64Encode(digest)},
                           {"signatureAlgo", "ed25519"},
                           {"signature", base::Base64Encode(*signature)}};
    if (!r.filename.empty()) artifact["filename"] = r.filename;
    base::Json manifest = {{"schemaVersion", 1},
                           {"version", r.version},
                           {"channel", "stable"},
                           {"name", "Wintrope Launcher " + r.version},
                           {"notes", "What is new."},
                           {"artifacts", {artifact}},
                           {"metadata", {{"wintropeRelease", base::Json::parse(*envelope)}}}};
    server_->Handle("GET", kManifestPath, test::Reply(200, "application/json", base::Dump(manifest)));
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

  // Starts the installed program with stdout on the test's pipe; every
  // launcher the update starts later writes its line there too.
  Launcher Start() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    out_ = base::Fd(fds[0]);
    base::Fd write_end(fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, write_end.Get(), 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> env = {"HOME=" + home_, "XDG_CONFIG_HOME=" + home_ + "/.config",
                                    "XDG_CACHE_HOME=" + home_ + "/.cache", "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {installed_.data(), nullptr};
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, installed_.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    return NextLauncher();
  }

  // The next door line on the pipe: a launcher that has started and listens.
  Launcher NextLauncher() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (pending_.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      struct pollfd p = {.fd = out_.Get(), .events = POLLIN, .revents = 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        ADD_FAILURE() << "no launcher announced itself; output so far: " << pending_;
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
    if (!line) {
      ADD_FAILURE() << "not a door line";
      return {};
    }
    Launcher l{(*line)["pid"].get<pid_t>(), (*line)["version"], (*line)["url"], (*line)["token"]};
    running_.push_back(l.pid);
    return l;
  }

  static base::Json Call(const Launcher& l, const std::string& method) {
    base::Result<std::string> body = CallAnswer(l, method);
    if (!body) {
      ADD_FAILURE() << method << ": " << body.error().Text();
      return {};
    }
    auto answer = base::Parse(*body);
    if (!answer || !answer->is_object() || !answer->value("ok", false)) {
      ADD_FAILURE() << method << ": " << *body;
      return {};
    }
    return (*answer)["result"];
  }

  // The answer's body as it came.
  static base::Result<std::string> CallAnswer(const Launcher& l, const std::string& method) {
    base::http::Client client;
    client.allow_http = true;
    client.timeout = 5min;
    client.max_body_bytes = 1 << 20;
    std::string origin = l.url.substr(0, l.url.size() - 1);
    base::http::Request req{.method = "POST",
                            .url = l.url + "rpc/Updates." + method,
                            .headers = {{"Origin", origin},
                                        {std::string("X-Wintrope-Bridge"), l.token},
                                        {"Content-Type", "application/json"}},
                            .body = "[]"};
    auto res = client.Do(base::Context::Background(), req);
    if (!res) return base::Fail(res.error());
    return res->body;
  }

  // Ends a launcher as the desktop does and waits for it; its status.
  int Stop(const Launcher& l) {
    ::kill(l.pid, SIGTERM);
    return Wait(l.pid);
  }
  int Wait(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    std::erase(running_, pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string Log() { return base::ReadFile(base::JoinPath(home_, ".wintrope/logs/launcher.log")).value_or(""); }

  std::string InstalledBytes() { return base::ReadFile(installed_, 256 << 20).value_or(""); }

  // After a refused update: the old program is in place and still starts.
  void ExpectOldStillStarts() {
    EXPECT_TRUE(InstalledBytes() == *old_build_) << "the installed program changed";
    Launcher again = Start();
    EXPECT_EQ(again.version, kOld);
    base::Json status = Call(again, "Status");
    EXPECT_EQ(status["currentVersion"], kOld);
    EXPECT_EQ(Stop(again), 0);
  }

  static inline test::TestCa* ca_ = nullptr;
  static inline releaseservice::SigningKey* key_ = nullptr;
  static inline test::Server* server_ = nullptr;
  static inline std::string* old_build_ = nullptr;
  static inline std::string* new_build_ = nullptr;

  test::TempDir root_;
  std::string install_dir_, installed_, home_;
  base::Fd out_;
  std::string pending_;
  std::vector<pid_t> running_;
};

TEST_F(SelfUpdateTest, UpdatesItselfAndStartsAgainAsTheNewVersion) {
  Publish({});
  Launcher old = Start();
  ASSERT_EQ(old.version, kOld);

  base::Json check = Call(old, "Check");
  EXPECT_EQ(check["outcome"], "update_found") << check.dump();
  EXPECT_EQ(check["status"]["phase"], "available");
  EXPECT_EQ(check["status"]["latestVersion"], kNew);

  base::Json download = Call(old, "Download");
  EXPECT_EQ(download["error"], "") << download.dump();
  EXPECT_EQ(download["status"]["phase"], "ready");
  EXPECT_EQ(download["status"]["progress"], 100);
  EXPECT_TRUE(InstalledBytes() == *old_build_) << "replaced before the restart";

  // The launcher quits as the restart begins, so the call's answer may be
  // the door's refusal of a stopping application; the proof is what follows.
  (void)CallAnswer(old, "Restart");
  EXPECT_EQ(Wait(old.pid), 0);

  Launcher updated = NextLauncher();
  ASSERT_EQ(updated.version, kNew);
  std::error_code ec;
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(updated.pid) + "/exe", ec).string(), installed_);
  EXPECT_TRUE(InstalledBytes() == *new_build_);
  struct stat st;
  ASSERT_EQ(::stat(installed_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755);
  EXPECT_EQ(test::FolderNames(install_dir_), std::vector<std::string>{"wintrope-launcher"});

  base::Json status = Call(updated, "Status");
  EXPECT_EQ(status["currentVersion"], kNew);
  EXPECT_EQ(Call(updated, "Check")["outcome"], "current");
  EXPECT_EQ(Stop(updated), 0);

  std::string log = Log();
  EXPECT_NE(log.find("launcher: started version=0.9.0"), std::string::npos) << log;
  EXPECT_NE(log.find("launcher: started version=0.9.1"), std::string::npos) << log;
  EXPECT_NE(log.find("launcher: update applied"), std::string::npos) << log;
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
    ASSERT_EQ(Call(l, "Check")["outcome"], "update_found");
    base::Json download = Call(l, "Download");
    EXPECT_NE(download["error"], "");
    EXPECT_EQ(download["status"]["phase"], "available");
    EXPECT_EQ(download["status"]["failure"], c.failure) << download.dump();
    EXPECT_NE(Call(l, "Restart")["error"], "");
    EXPECT_EQ(Stop(l), 0);
    frozen.reset();
    ExpectOldStillStarts();
    // Nothing half-written stays in the staging folder.
    EXPECT_EQ(test::FolderNames(home_ + "/.cache/wintrope-launcher/updates"), std::vector<std::string>{});
  }
}

TEST_F(SelfUpdateTest, BadManifestsAreNeverInstalled) {
  auto plain = test::Server::StartHttp();
  ASSERT_TRUE(plain);
  struct Case {
    const char* name;
    std::function<void()> serve;
    const char* error;  // "" for no release found
  } cases[] = {
      {"redirect to plain http",
       [&] {
         server_->Handle("GET", kManifestPath,
                         test::Redirect("http://127.0.0.1:" + std::to_string((*plain)->port()) + kManifestPath));
       },
       "redirect leaves https"},
      {"redirect to another host",
       [&] { server_->Handle("GET", kManifestPath, test::Redirect(server_->Url(kManifestPath, "localhost"))); },
       "redirect leaves the release service"},
      {"older version", [&] { Publish({.version = "0.8.0"}); }, ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.serve();
    Launcher l = Start();
    base::Json check = Call(l, "Check");
    if (*c.error) {
      EXPECT_EQ(check["outcome"], "failed");
      EXPECT_NE(check["error"].get<std::string>().find(c.error), std::string::npos) << check.dump();
    } else {
      EXPECT_EQ(check["outcome"], "current") << check.dump();
    }
    EXPECT_NE(Call(l, "Download")["error"], "");
    EXPECT_EQ(Stop(l), 0);
    EXPECT_TRUE(InstalledBytes() == *old_build_);
  }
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
  ASSERT_EQ(Call(l, "Check")["outcome"], "update_found");
  int64_t before = peak();
  base::Json download = Call(l, "Download");
  int64_t after = peak();
  EXPECT_EQ(download["status"]["phase"], "ready") << download.dump();
  ASSERT_GT(before, 0);
  EXPECT_LT(after - before, static_cast<int64_t>(kSize / 8)) << "peak grew from " << before << " to " << after;
  EXPECT_EQ(Stop(l), 0);

  EXPECT_FALSE(std::filesystem::exists(root_.Join("escaped-launcher")));
  EXPECT_FALSE(std::filesystem::exists(root_.Join("home/escaped-launcher")));
  EXPECT_EQ(test::FolderNames(home_ + "/.cache/wintrope-launcher/updates"),
            std::vector<std::string>{"wintrope-launcher"});
  struct stat st;
  ASSERT_EQ(::stat((home_ + "/.cache/wintrope-launcher/updates").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  ASSERT_EQ(::stat((home_ + "/.cache/wintrope-launcher/updates/wintrope-launcher").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(kSize));
}

}  // namespace
}  // namespace wl
