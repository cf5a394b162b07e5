/*
 * Runs real child processes: short shell scripts written to a temporary folder play the client, so
 * arguments, environment, pipes, exit statuses and signals behave as the system makes them behave.
 * The Command tests build a Command with ClientCommand, call it with a context, an optional writer
 * and arguments, and compare the result or the exact error text. The larger cases send more than
 * the output cap, to separate what a writer sees from what the result keeps. The deadline test
 * also needs this process to adopt orphans, so that it can learn how the client's own child ended.
 */
#include "launcher/docker/command.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/files.h"
#include "system/process/process.h"
#include "base/text.h"
#include "launcher/docker/testing.h"
#include "testing/support/temp_dir.h"

namespace wl::docker {
namespace {

using test::TempDir;

// Counts what reaches it, keeping the first bytes of each stream's text.
class CountingWriter final : public base::Writer {
 public:
  base::WriteResult Write(std::string_view bytes) override {
    // Both streams report to the one writer, so the counts stay right even if their writes come
    // from different threads.
    std::lock_guard<std::mutex> lock(mu_);
    total_ += bytes.size();
    // char may be signed: without the cast a byte of 0x80 or above would index before the start of
    // counts_.
    for (char c : bytes) ++counts_[static_cast<unsigned char>(c)];
    return {bytes.size(), base::Error()};
  }
  size_t total() const {
    std::lock_guard<std::mutex> lock(mu_);
    return total_;
  }
  size_t count(char c) const {
    std::lock_guard<std::mutex> lock(mu_);
    return counts_[static_cast<unsigned char>(c)];
  }

 private:
  mutable std::mutex mu_;
  size_t total_ = 0;
  size_t counts_[256] = {};
};

base::Context Background() { return base::Context::Background(); }

TEST(Command, PassesEachArgumentAsItIsWithoutAShell) {
  TempDir dir;
  // The brackets make argument borders visible: an empty argument prints as <>, and one split at
  // its blank would print as two lines.
  Command cmd = ClientCommand(dir.Script("docker", R"(for a in "$@"; do printf '<%s>\n' "$a"; done)"));
  base::Result<std::string> out =
      cmd(Background(), nullptr, {"--format", "{{json .}}", "a b", "$(touch x)", "'q'", "", "; ls"});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, "<--format>\n<{{json .}}>\n<a b>\n<$(touch x)>\n<'q'>\n<>\n<; ls>\n");
}

TEST(Command, ChildEnvironmentLeavesOutTheConnectionVariables) {
  Environ env;
  // The odd spellings check that names are matched without regard to case, and DOCKER_HOSTX that
  // the whole name is compared, not its beginning. DOCKER_CONFIG stays, since it picks a folder
  // rather than an engine.
  env.environment = std::vector<std::string>{"PATH=/usr/bin:/bin",  "docker_host=tcp://1.2.3.4:2375",
                                             "DOCKER_HOSTX=kept",   "DOCKER_CONTEXT=other",
                                             "DOCKER_CONFIG=/cfg",  "Docker_Tls_Verify=1",
                                             "DOCKER_CERT_PATH=/c", "BUILDKIT_HOST=x",
                                             "BUILDX_BUILDER=y",    "DOCKER_TLS=1",
                                             "LANG=C.UTF-8"};
  // env itself as the client: a shell would reorder and add entries.
  Command cmd = ClientCommand("/usr/bin/env", env);
  base::Result<std::string> out = cmd(Background(), nullptr, {});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, "PATH=/usr/bin:/bin\nDOCKER_HOSTX=kept\nDOCKER_CONFIG=/cfg\nLANG=C.UTF-8\n");
}

TEST(Command, FailureCarriesExitStatusAndTheFirst256KiBOfStandardErrorTrimmed) {
  TempDir dir;
  // 300 KiB after blanks: the kept part starts with blanks to trim.
  Command cmd = ClientCommand(
      dir.Script("docker", "echo out; { printf '\\n  '; head -c 307200 /dev/zero | tr '\\0' e; } >&2; exit 1"));
  base::Result<std::string> out = cmd(Background(), nullptr, {});
  ASSERT_FALSE(out);
  // The newline and two blanks count toward the cap before they are trimmed, so 262144 - 3 =
  // 262141 letters remain. The "out" on standard output has no place in the error.
  EXPECT_EQ(out.error().Text(), "Docker command failed: exit status 1: " + std::string(kOutputCap - 3, 'e'));
  // The exit error must stay reachable beneath the added text, so that callers can examine it by
  // type.
  EXPECT_NE(base::As<system::ExitError>(out.error()), nullptr);
}

TEST(Command, ProcessErrorTextsFollowTheClientLibrary) {
  TempDir dir;
  Command killed = ClientCommand(dir.Script("docker", "echo going >&2; kill -9 $$"));
  base::Result<std::string> out = killed(Background(), nullptr, {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "Docker command failed: signal: killed: going");

  Command missing = ClientCommand(dir.Join("no-such-docker"));
  out = missing(Background(), nullptr, {"info"});
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::HasPrefix(out.error().Text(), "Docker command failed: ")) << out.error().Text();
  // A client that never started left no standard error, so the text ends right after the
  // separator.
  EXPECT_TRUE(base::HasSuffix(out.error().Text(), "No such file or directory: ")) << out.error().Text();
}

TEST(Command, WithAWriterTheWriterGetsEverythingAndTheResultIsCapped) {
  TempDir dir;
  Command cmd = ClientCommand(dir.Script("docker", "head -c 1048576 /dev/zero | tr '\\0' o; echo eee >&2"));
  CountingWriter w;
  base::Result<std::string> out = cmd(Background(), &w, {});
  ASSERT_TRUE(out) << out.error().Text();
  // With a writer the result holds only the first 256 KiB of standard output, while the counts
  // below show the full 1 MiB passing through.
  EXPECT_EQ(out->size(), kOutputCap);
  EXPECT_EQ(w.count('o'), 1048576u);
  EXPECT_EQ(w.count('e'), 3u);
  // The 4 are the three letters and the newline that echo adds.
  EXPECT_EQ(w.total(), 1048576u + 4);
}

// 10 MiB on each stream at once: neither pipe may stall the other, and only
// the caps are kept.
TEST(Command, TenMiBOnBothStreamsDoesNotDeadlock) {
  TempDir dir;
  // The first pipeline runs in the background, so both pipes fill together; a runner that drained
  // one to its end before reading the other would hang. The wait keeps the script from exiting
  // before the background part is done. The exit status is the first argument, or 0 without one,
  // so one script serves all three runs.
  const std::string body =
      "head -c 10485760 /dev/zero | tr '\\0' o & head -c 10485760 /dev/zero | tr '\\0' e >&2; wait; exit ${1:-0}";
  Command cmd = ClientCommand(dir.Script("docker", body));

  base::Result<std::string> whole = cmd(Background(), nullptr, {});
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_EQ(whole->size(), 10485760u) << "without a writer the standard output is kept whole";

  base::Result<std::string> failed = cmd(Background(), nullptr, {"3"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "Docker command failed: exit status 3: " + std::string(kOutputCap, 'e'));

  CountingWriter w;
  base::Result<std::string> watched = cmd(Background(), &w, {});
  ASSERT_TRUE(watched) << watched.error().Text();
  EXPECT_EQ(*watched, std::string(kOutputCap, 'o'));
  EXPECT_EQ(w.count('o'), 10485760u);
  EXPECT_EQ(w.count('e'), 10485760u);
}

// Orphans of the test come back to it, so it can reap the client's child and
// see how it ended; the client itself must already be reaped.
class Subreaper {
 public:
  // Has to be in force before the client dies: a child orphaned earlier would go to another
  // process, and waitpid here could not find it.
  Subreaper() { EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// Polls for up to about 5 seconds (500 tries, 10 ms apart). A text counts only once it ends in a
// newline, which echo writes after the digits, so a number still being written is not taken. On
// giving up it records a failure and returns -1, which callers must check before using it as a
// pid.
pid_t ReadPid(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    base::Result<std::string> text = base::ReadFile(path);
    if (text && !base::TrimSpace(*text).empty() && text->back() == '\n') return std::stoi(*text);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "no pid in " << path;
  return -1;
}

TEST(Command, DeadlineKillsTheClientAndItsChildrenAndLeavesNoZombie) {
  Subreaper reaper;
  TempDir dir;
  // The script notes the pids of its background sleep and of itself, then waits, so both are alive
  // when the deadline comes.
  Command cmd = ClientCommand(
      dir.Script("docker", "sleep 1000 & echo $! > \"$1.child\"; echo $$ > \"$1.self\"; echo partial >&2; wait"));
  auto [ctx, cancel] = base::WithTimeout(Background(), std::chrono::milliseconds(300));
  base::Result<std::string> out = cmd(ctx, nullptr, {dir.Join("pid")});
  cancel();
  ASSERT_FALSE(out);
  // The context's error stands alone: neither the "partial" on standard error nor the kill signal
  // shows in the text.
  EXPECT_EQ(out.error().Text(), "Docker command: context deadline exceeded");
  EXPECT_TRUE(base::Is(out.error(), base::DeadlineExceeded()));

  pid_t self = ReadPid(dir.Join("pid.self"));
  pid_t child = ReadPid(dir.Join("pid.child"));
  ASSERT_GT(self, 0);
  ASSERT_GT(child, 0);
  // The client was reaped by the runner: no zombie, nothing left to wait for.
  int status = 0;
  // ECHILD says the pid is no longer a child of this process, so its status has already been
  // collected.
  EXPECT_EQ(::waitpid(self, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_NE(::access(("/proc/" + std::to_string(self)).c_str(), F_OK), 0);
  // Its child was killed with the group, not left running.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(Command, CancellationWinsOverWhatTheClientPrinted) {
  TempDir dir;
  // With exec the sleep takes over the shell's process, so the client has no child here.
  Command cmd = ClientCommand(dir.Script("docker", "echo 'Cannot connect' >&2; exec sleep 1000"));
  auto [ctx, cancel] = base::WithCancel(Background());
  // The call below blocks, so the cancel has to come from another thread. The 200 ms give the
  // client time to print its message, which must then be missing from the error.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  base::Result<std::string> out = cmd(ctx, nullptr, {});
  canceller.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "Docker command: context canceled");
  EXPECT_TRUE(base::Is(out.error(), base::Canceled()));
}

TEST(Command, CallsRunAtOnceWithTheirOwnBuffers) {
  TempDir dir;
  Command cmd = ClientCommand(dir.Script("docker", "echo \"$1\"; echo \"err-$1\" >&2; exit $2"));
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  // Eight threads share one Command. Odd ids exit 1 and expect their own standard error, even ids
  // their own standard output: 3 expects "err-3" in the error, 4 expects "4\n".
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      std::string id = std::to_string(i);
      base::Result<std::string> out = cmd(Background(), nullptr, {id, i % 2 ? "1" : "0"});
      bool ok = i % 2 ? (!out && out.error().Text() == "Docker command failed: exit status 1: err-" + id)
                      : (out && *out == id + "\n");
      if (ok) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 8);
}

TEST(LimitedOutput, KeepsTheFirst256KiBAndReportsWholeWrites) {
  LimitedOutput out;
  std::string chunk(100 << 10, 'a');
  // Two chunks make 204800 bytes, so the third crosses the cap of 262144: only 57344 of its bytes
  // are kept, yet the write reports all 102400.
  for (int i = 0; i < 3; ++i) {
    auto [n, err] = out.Write(chunk);
    EXPECT_EQ(n, chunk.size());
    EXPECT_FALSE(err);
  }
  chunk.assign(10, 'b');
  // Nothing of this write is kept, but it still reports 10, so a sender does not take a full
  // buffer for a short write.
  EXPECT_EQ(out.Write(chunk).written, 10u);
  EXPECT_EQ(out.Bytes(), std::string(kOutputCap, 'a'));
}

}  // namespace
}  // namespace wl::docker
