// The SSH client against the real sshd on loopback (scripts/testbed/sshd.sh).
#include "launcher/remotedeployment/ssh_connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>
#include <fcntl.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/fd.h"
#include "base/text.h"
#include "launcher/remotedeployment/host_trust.h"
#include "launcher/remotedeployment/sshd_fixture.h"
#include "testing/support/temp_dir.h"

namespace wl::remotedeployment {
namespace {

using test::Listener;
using test::Sshd;
using ::testing::AnyOf;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A busy machine may take longer than the product's limit for a command's
// first run; the tests of that limit set their own.
constexpr DialOptions kPatient{.probe_limit = std::chrono::seconds(60)};

std::unique_ptr<SshConnection> MustDial(std::string_view user, const DialOptions& options = kPatient) {
  base::Result<std::unique_ptr<SshConnection>> c =
      DialSsh(base::Context::Background(), Sshd::RequestFor(user), test::AcceptAny(), std::nullopt, options);
  if (!c) {
    ADD_FAILURE() << "dial " << user << ": " << c.error().Text();
    return nullptr;
  }
  return std::move(*c);
}

TEST(SshDial, EachSignInRouteRunsCommandsAsItsUser) {
  for (std::string_view user : {test::kRoot, test::kPasswordUser, test::kSudoUser, test::kNoPasswordSudoUser}) {
    SCOPED_TRACE(user);
    std::unique_ptr<SshConnection> c = MustDial(user);
    ASSERT_TRUE(c);
    base::Result<std::string> who = c->Run(base::Context::Background(), "id -un", "");
    ASSERT_TRUE(who) << who.error().Text();
    EXPECT_EQ(*who, std::string(user) + "\n");
    base::Result<std::string> env = c->Run(base::Context::Background(), "printenv LC_ALL PATH", "");
    ASSERT_TRUE(env) << env.error().Text();
    EXPECT_EQ(*env, "C\n/usr/sbin:/usr/bin:/sbin:/bin\n");
    EXPECT_FALSE(c->Close());
  }
}

TEST(SshDial, RefusedSignInSaysUnableToAuthenticate) {
  Request wrong_password = Sshd::RequestFor(test::kPasswordUser);
  wrong_password.password += "x";
  Request no_key_for_user = Sshd::RequestFor(test::kRoot);
  no_key_for_user.user = std::string(test::kPasswordUser);
  for (const Request& r : {wrong_password, no_key_for_user}) {
    base::Result<std::unique_ptr<SshConnection>> c =
        DialSsh(base::Context::Background(), r, test::AcceptAny(), std::nullopt);
    ASSERT_FALSE(c);
    EXPECT_THAT(c.error().Text(), HasSubstr("SSH handshake: "));
    EXPECT_THAT(c.error().Text(), HasSubstr("unable to authenticate"));
  }
}

size_t OpenDescriptors() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

TEST(SshDial, LeavesNoDescriptorBehind) {
  Request wrong = Sshd::RequestFor(test::kPasswordUser);
  wrong.password += "x";
  auto refuse = [](std::string_view, std::string_view, const PublicKey&) { return base::New("refused"); };
  size_t before = OpenDescriptors();
  EXPECT_FALSE(DialSsh(base::Context::Background(), wrong, test::AcceptAny(), std::nullopt));
  EXPECT_FALSE(DialSsh(base::Context::Background(), Sshd::RequestFor(test::kPasswordUser), refuse, std::nullopt));
  std::unique_ptr<SshConnection> c = MustDial(test::kPasswordUser);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Run(base::Context::Background(), "true", ""));
  EXPECT_FALSE(c->Close());
  c.reset();
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(SshDial, ControlCharactersNeverReachTheDial) {
  for (auto edit : {+[](Request& r) { r.address = std::string("127.0.0.1\0evil", 14); },
                    +[](Request& r) { r.user = "wtl-nopw\nroot"; }, +[](Request& r) { r.port += "\r"; }}) {
    Request r = Sshd::RequestFor(test::kNoPasswordSudoUser);
    edit(r);
    base::Result<std::unique_ptr<SshConnection>> c =
        DialSsh(base::Context::Background(), r, test::AcceptAny(), std::nullopt);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), "ssh: the address, port or user holds a control character");
  }
}

TEST(SshDial, TcpFailureIsWrapped) {
  // A port that was just free: nothing listens there.
  base::Fd probe(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(probe.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(probe.Get(), reinterpret_cast<sockaddr*>(&a), &len);
  probe.Reset();
  Request r = Sshd::RequestFor(test::kRoot);
  r.port = std::to_string(ntohs(a.sin_port));
  base::Result<std::unique_ptr<SshConnection>> c =
      DialSsh(base::Context::Background(), r, test::AcceptAny(), std::nullopt);
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().Text(), HasSubstr("TCP connection: "));
  EXPECT_THAT(c.error().Text(), HasSubstr("refused"));
}

TEST(SshRun, ExitStatusesAndSignals) {
  std::unique_ptr<SshConnection> c = MustDial(test::kNoPasswordSudoUser);
  ASSERT_TRUE(c);
  struct Case {
    const char* command;
    int status;
    std::string standard_error;
  } cases[] = {{"exit 1", 1, ""}, {"echo out; echo err >&2; exit 7", 7, "err\n"}, {"kill -TERM $$", 143, ""}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.command);
    base::Result<std::string> out = c->Run(base::Context::Background(), k.command, "");
    ASSERT_FALSE(out);
    const CommandExit* exit = base::As<CommandExit>(out.error());
    ASSERT_NE(exit, nullptr) << out.error().Text();
    EXPECT_EQ(exit->status(), k.status);
    // Kept for a caller that shows a script's reason, never in the text.
    EXPECT_EQ(exit->standard_error(), k.standard_error);
    EXPECT_EQ(out.error().Text(), fmt::format("remote command exited with status {}", k.status));
  }
}

TEST(SshRun, StandardInputAndOutputLimits) {
  std::unique_ptr<SshConnection> c = MustDial(test::kNoPasswordSudoUser);
  ASSERT_TRUE(c);
  base::Result<std::string> echoed = c->Run(base::Context::Background(), "cat", "a line\nand more");
  ASSERT_TRUE(echoed) << echoed.error().Text();
  EXPECT_EQ(*echoed, "a line\nand more");
  base::Result<std::string> empty_input = c->Run(base::Context::Background(), "wc -c", "");
  ASSERT_TRUE(empty_input) << empty_input.error().Text();
  EXPECT_EQ(base::TrimSpace(*empty_input), "0");

  base::Result<std::string> exact = c->Run(base::Context::Background(), "head -c 65536 /dev/zero", "");
  ASSERT_TRUE(exact) << exact.error().Text();
  EXPECT_EQ(exact->size(), 65536u);
  for (const char* over : {"head -c 65537 /dev/zero", "head -c 65537 /dev/zero >&2", "head -c 5000000 /dev/zero"}) {
    base::Result<std::string> out = c->Run(base::Context::Background(), over, "");
    ASSERT_FALSE(out) << over;
    EXPECT_EQ(out.error().Text(), "remote command output exceeded its limit") << over;
  }
  // Standard error is never returned.
  base::Result<std::string> quiet = c->Run(base::Context::Background(), "echo hidden >&2; echo shown", "");
  ASSERT_TRUE(quiet);
  EXPECT_EQ(*quiet, "shown\n");
}

// A fifo that a remote command opens for writing: opening it here returns
// once the command got that far.
class Rendezvous {
 public:
  Rendezvous() {
    chmod(dir_.path().c_str(), 0755);
    path_ = dir_.Join("fifo");
    EXPECT_EQ(mkfifo(path_.c_str(), 0666), 0);
    chmod(path_.c_str(), 0666);
  }
  // The remote side: "echo > fifo".
  std::string Arrive() const { return "echo > " + path_; }
  void Await() const { base::Fd fd(open(path_.c_str(), O_RDONLY | O_CLOEXEC)); }

 private:
  wl::test::TempDir dir_;
  std::string path_;
};

TEST(SshRun, ProbeLimitClosesTheConnectionAndLastingRunsAreExempt) {
  std::unique_ptr<SshConnection> c = MustDial(test::kNoPasswordSudoUser, {.probe_limit = std::chrono::milliseconds(300)});
  ASSERT_TRUE(c);
  base::Result<std::string> slow = c->Run(base::Context::Background(), "sleep 30", "");
  ASSERT_FALSE(slow);
  EXPECT_TRUE(base::Is(slow.error(), base::DeadlineExceeded())) << slow.error().Text();
  base::Result<std::string> after = c->Run(base::Context::Background(), "true", "");
  ASSERT_FALSE(after);
  // What happened, not libssh's "Socket error: Success".
  const std::string closed = "the connection to 127.0.0.1:" + Sshd::Port() + " was closed";
  EXPECT_THAT(after.error().Text(), HasSubstr(closed + ": a command ran past its 300ms limit"));
  EXPECT_THAT(c->KeepAlive().Text(), HasSubstr(closed + ": a command ran past its 300ms limit"));

  // Endless output ends the same way, with memory bounded by the caps.
  c = MustDial(test::kNoPasswordSudoUser, {.probe_limit = std::chrono::milliseconds(500)});
  ASSERT_TRUE(c);
  base::Result<std::string> endless = c->Run(base::Context::Background(), "yes", "");
  ASSERT_FALSE(endless);
  EXPECT_TRUE(base::Is(endless.error(), base::DeadlineExceeded())) << endless.error().Text();

  c = MustDial(test::kNoPasswordSudoUser, {.probe_limit = std::chrono::milliseconds(300)});
  ASSERT_TRUE(c);
  base::Result<std::string> lasting = c->RunLasting(base::Context::Background(), "sleep 1; echo done", "");
  ASSERT_TRUE(lasting) << lasting.error().Text();
  EXPECT_EQ(*lasting, "done\n");
}

TEST(SshRun, CancellationWinsOverTheCommandsOwnFailure) {
  std::unique_ptr<SshConnection> c = MustDial(test::kNoPasswordSudoUser);
  ASSERT_TRUE(c);
  Rendezvous started;
  base::ScopedContext ctx = base::WithCancel(base::Context::Background());
  std::future<base::Result<std::string>> run = std::async(std::launch::async, [&] {
    return c->Run(ctx.ctx(), started.Arrive() + "; sleep 30; exit 3", "");
  });
  started.Await();
  ctx.Cancel();
  base::Result<std::string> out = run.get();
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::Is(out.error(), base::Canceled())) << out.error().Text();
  base::Result<std::string> after = c->Run(base::Context::Background(), "true", "");
  ASSERT_FALSE(after);
  EXPECT_THAT(after.error().Text(),
              HasSubstr("the connection to 127.0.0.1:" + Sshd::Port() + " was closed: a command was cancelled"));
}

TEST(SshRun, ConnectionDroppedMidCommand) {
  std::unique_ptr<SshConnection> c = MustDial(test::kNoPasswordSudoUser);
  ASSERT_TRUE(c);
  Rendezvous started;
  // A command that cannot end by itself before the test's own limit: only
  // the drop ends it.
  std::future<base::Result<std::string>> run = std::async(std::launch::async, [&] {
    return c->Run(base::Context::Background(), started.Arrive() + "; sleep 3600", "");
  });
  started.Await();
  Sshd::Control("drop");
  ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the drop did not end the command";
  base::Result<std::string> out = run.get();
  ASSERT_FALSE(out);
  // The drop kills the server's processes of the connection together: now and
  // then the one that speaks SSH still reports the killed command's status.
  EXPECT_THAT(out.error().Text(),
              AnyOf(Eq("remote command did not complete"), StartsWith("remote command exited with status ")));
  base::Result<std::string> after = c->Run(base::Context::Background(), "true", "");
  ASSERT_FALSE(after);
  const std::string closed = "the connection to 127.0.0.1:" + Sshd::Port() + " was closed";
  EXPECT_THAT(after.error().Text(), HasSubstr(closed));
  EXPECT_THAT(after.error().Text(), Not(HasSubstr("Success")));
  EXPECT_THAT(c->KeepAlive().Text(), HasSubstr("ssh: " + closed));
}

TEST(SshDial, ServerThatNeverAnswers) {
  // Before the listener, whose thread fills them until it is gone.
  std::vector<base::Fd> held;
  std::mutex held_mu;
  Listener silent;
  silent.Serve([&](base::Fd fd) {
    std::lock_guard lock(held_mu);
    held.push_back(std::move(fd));
  });
  Request r = Sshd::RequestFor(test::kNoPasswordSudoUser);
  r.port = silent.port();
  base::Result<std::unique_ptr<SshConnection>> c = DialSsh(base::Context::Background(), r, test::AcceptAny(),
                                                           std::nullopt, {.handshake_limit = std::chrono::milliseconds(300)});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "SSH handshake: the server did not answer in time");

  // The caller's own end comes out as it is.
  base::ScopedContext ctx = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
  c = DialSsh(ctx.ctx(), r, test::AcceptAny(), std::nullopt);
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), base::DeadlineExceeded())) << c.error().Text();
}

TEST(SshDial, ExpectedKeyChoosesThePresentedHostKey) {
  for (std::string_view name : {"rsa", "ed"}) {
    SCOPED_TRACE(name);
    PublicKey expected = Sshd::HostKey(name);
    PublicKey seen;
    base::Result<std::unique_ptr<SshConnection>> c =
        DialSsh(base::Context::Background(), Sshd::RequestFor(test::kNoPasswordSudoUser), test::AcceptAny(&seen), expected);
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ(seen.KeyLine(), expected.KeyLine());
  }
}

TEST(SshKeepAlive, AnsweredWhileTheServerRunsNotWhileItIsStopped) {
  std::unique_ptr<SshConnection> c = MustDial(test::kNoPasswordSudoUser);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->KeepAlive());
  EXPECT_FALSE(c->KeepAlive());
  Sshd::Control("pause");
  std::future<base::Error> pending = std::async(std::launch::async, [&] { return c->KeepAlive(); });
  // The tunnel's limit for the answer: a stopped server never gives it.
  EXPECT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::timeout);
  EXPECT_FALSE(c->Close());
  EXPECT_TRUE(pending.get());
  Sshd::Control("resume");
}

// Data counts as an answer only when it came after the request went out:
// what arrived before says nothing about a server that stopped since.
TEST(SshKeepAlive, DataFromBeforeTheRequestIsNoAnswer) {
  std::unique_ptr<SshConnection> c = MustDial(test::kNoPasswordSudoUser);
  ASSERT_TRUE(c);
  base::Result<std::string> out = c->Run(base::Context::Background(), "head -c 60000 /dev/zero | tr '\\0' x", "");
  ASSERT_TRUE(out) << out.error().Text();
  ASSERT_EQ(out->size(), 60000u);
  Sshd::Control("pause");
  std::future<base::Error> pending = std::async(std::launch::async, [&] { return c->KeepAlive(); });
  EXPECT_EQ(pending.wait_for(std::chrono::seconds(3)), std::future_status::timeout);
  EXPECT_FALSE(c->Close());
  EXPECT_TRUE(pending.get());
  Sshd::Control("resume");
}

TEST(SshKeepAlive, ACommandFailingMeanwhileReportsItsOwnError) {
  std::unique_ptr<SshConnection> c = MustDial(test::kNoPasswordSudoUser);
  ASSERT_TRUE(c);
  // The server's sessions are all taken (MaxSessions 10): every command's
  // channel is refused, while keep-alives go on beside them.
  std::vector<std::unique_ptr<terminalsession::Process>> shells;
  for (int i = 0; i < 10; ++i) {
    base::Result<std::unique_ptr<terminalsession::Process>> p =
        c->Shell(base::Context::Background(), "sleep 60", 80, 24, true);
    ASSERT_TRUE(p) << p.error().Text();
    shells.push_back(std::move(*p));
  }
  std::atomic<bool> done = false;
  std::thread keep_alive([&] {
    while (!done) EXPECT_FALSE(c->KeepAlive());
  });
  for (int i = 0; i < 300; ++i) {
    base::Result<std::string> out = c->Run(base::Context::Background(), "true", "");
    ASSERT_FALSE(out);
    ASSERT_THAT(out.error().Text(), HasSubstr("Channel opening failure")) << "run " << i;
  }
  done = true;
  keep_alive.join();
  // Once more after a keep-alive, with nothing in between.
  EXPECT_FALSE(c->KeepAlive());
  base::Result<std::string> out = c->Run(base::Context::Background(), "true", "");
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().Text(), HasSubstr("Channel opening failure"));
}

// An echo server for the forwarding channel.
void Echo(base::Fd fd) {
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd.Get(), buf, sizeof buf);
    if (n <= 0) return;
    if (base::WriteAll(fd.Get(), std::string_view(buf, static_cast<size_t>(n))) != 0) return;
  }
}

TEST(SshForward, RefusedChannelIsToldApartAndTheConnectionStays) {
  std::unique_ptr<SshConnection> c = MustDial(test::kNoPasswordSudoUser);
  ASSERT_TRUE(c);
  // Nothing listens on port 1 of the loopback.
  base::Result<std::unique_ptr<Stream>> s = c->DialContext(base::Context::Background(), "tcp", "127.0.0.1:1");
  ASSERT_FALSE(s);
  EXPECT_TRUE(IsChannelRefused(s.error())) << s.error().Text();
  base::Result<std::string> still = c->Run(base::Context::Background(), "echo up", "");
  ASSERT_TRUE(still) << still.error().Text();
  EXPECT_EQ(*still, "up\n");
}

TEST(SshForward, BlockedReadsWakeOnCancellationAndClose) {
  std::vector<base::Fd> held;
  std::mutex held_mu;
  Listener quiet;  // accepts and never writes
  quiet.Serve([&](base::Fd fd) {
    std::lock_guard lock(held_mu);
    held.push_back(std::move(fd));
  });
  std::unique_ptr<SshConnection> c = MustDial(test::kNoPasswordSudoUser);
  ASSERT_TRUE(c);
  base::Result<std::unique_ptr<Stream>> s = c->DialContext(base::Context::Background(), "tcp", "127.0.0.1:" + quiet.port());
  ASSERT_TRUE(s) << s.error().Text();
  base::ScopedContext ctx = base::WithCancel(base::Context::Background());
  std::future<base::Result<size_t>> read = std::async(std::launch::async, [&] {
    char buf[16];
    return (*s)->Read(ctx.ctx(), buf);
  });
  ctx.Cancel();
  base::Result<size_t> r = read.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::Canceled())) << r.error().Text();

  base::Result<std::unique_ptr<terminalsession::Process>> p = c->Shell(base::Context::Background(), "sleep 30", 80, 24, true);
  ASSERT_TRUE(p) << p.error().Text();
  std::future<terminalsession::IoResult> blocked = std::async(std::launch::async, [&] {
    char buf[16];
    return (*p)->Read(buf);
  });
  EXPECT_FALSE((*p)->Close());
  EXPECT_TRUE(base::Is(blocked.get().err, terminalsession::EndOfFile()));
  EXPECT_FALSE((*s)->Close());
}

// A tunnel channel, a terminal and commands on one connection at once (run
// under ThreadSanitizer too).
TEST(SshConcurrency, TunnelShellAndCommandsShareOneConnection) {
  Listener echo;
  echo.Serve(Echo);
  std::unique_ptr<SshConnection> c = MustDial(test::kNoPasswordSudoUser);
  ASSERT_TRUE(c);

  std::thread tunnel([&] {
    base::Result<std::unique_ptr<Stream>> s = c->DialContext(base::Context::Background(), "tcp", "127.0.0.1:" + echo.port());
    ASSERT_TRUE(s) << s.error().Text();
    std::string sent;
    for (int i = 0; i < 20000; ++i) sent += fmt::format("{:07}\n", i);
    std::thread writer([&] {
      EXPECT_FALSE((*s)->Write(base::Context::Background(), sent));
      EXPECT_FALSE((*s)->CloseWrite());
    });
    std::string got;
    char buf[4096];
    while (got.size() < sent.size()) {
      base::Result<size_t> n = (*s)->Read(base::Context::Background(), buf);
      ASSERT_TRUE(n) << n.error().Text();
      if (*n == 0) break;
      got.append(buf, *n);
    }
    writer.join();
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    EXPECT_FALSE((*s)->Close());
  });

  std::thread shell([&] {
    // A size the server's terminal cannot take is refused before any channel.
    base::Result<std::unique_ptr<terminalsession::Process>> p = c->Shell(base::Context::Background(), "", 40000, 30, true);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Text(), "invalid terminal size: at most 32767 columns and 32767 rows, not 40000 by 30");
    p = c->Shell(base::Context::Background(), "", 100, 30, true);
    ASSERT_TRUE(p) << p.error().Text();
    terminalsession::IoResult w = (*p)->Write("stty size; echo mark$((40+2)); exit\n");
    ASSERT_FALSE(w.err);
    std::string out;
    char buf[1024];
    for (;;) {
      terminalsession::IoResult r = (*p)->Read(buf);
      out.append(buf, r.count);
      if (r.err) break;
    }
    EXPECT_THAT(out, HasSubstr("30 100"));
    EXPECT_THAT(out, HasSubstr("mark42"));
    EXPECT_FALSE((*p)->Close());
  });

  std::vector<std::thread> commands;
  for (int t = 0; t < 3; ++t) {
    commands.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        base::Result<std::string> out = c->Run(base::Context::Background(), fmt::format("echo {}-{}", t, i), "");
        ASSERT_TRUE(out) << out.error().Text();
        EXPECT_EQ(*out, fmt::format("{}-{}\n", t, i));
      }
    });
  }
  std::thread keep_alive([&] {
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(c->KeepAlive());
  });
  for (std::thread& t : commands) t.join();
  keep_alive.join();
  shell.join();
  tunnel.join();
  EXPECT_FALSE(c->Close());
}

// Dials as every dial of a saved server does: the trusted-dial rule on the
// trust file's line, that line's key expected.
base::Result<std::unique_ptr<SshConnection>> TrustedDial(const HostTrust& trust, const Request& r) {
  const std::string endpoint = r.address + ":" + r.port;
  std::optional<std::string> line = trust.Line(endpoint);
  std::optional<PublicKey> expected;
  if (line) expected = ParseKeyLine(*line).value();
  auto rule = [&](std::string_view host, std::string_view, const PublicKey& key) {
    bool remember = false;
    return TrustedDialRule(trust.Line(std::string(host)), "", host, key, &remember);
  };
  return DialSsh(base::Context::Background(), r, rule, expected);
}

TEST(SshHostKey, ChangedKeyIsRefusedBeforeAnyCredential) {
  wl::test::TempDir dir;
  HostTrust trust(dir.Join("remote-host-trust.json"), {});
  Request r = Sshd::RequestFor(test::kPasswordUser);
  const std::string endpoint = "127.0.0.1:" + r.port;

  base::Result<std::unique_ptr<SshConnection>> c = TrustedDial(trust, r);
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), IdentityNotConfirmed())) << c.error().Text();
  EXPECT_THAT(c.error().Text(), HasSubstr("server identity has not been confirmed at " + endpoint));

  ASSERT_FALSE(trust.Trust(endpoint, Sshd::HostKey("ed")));
  c = TrustedDial(trust, r);
  ASSERT_TRUE(c) << c.error().Text();
  c->reset();

  Sshd::Control("restart ed2");
  size_t offset = Sshd::Log().size();
  c = TrustedDial(trust, r);
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), HostKeyChanged())) << c.error().Text();
  EXPECT_EQ(c.error().Text(), "SSH handshake: server host key no longer matches the confirmed identity");
  std::string log = Sshd::AwaitLog(offset, "Connection closed by 127.0.0.1");
  EXPECT_THAT(log, HasSubstr("[preauth]"));
  for (const char* auth : {"authenticating user", "Failed", "Accepted", "Postponed", "password", "wtl-pass"}) {
    EXPECT_THAT(log, Not(HasSubstr(auth)));
  }
  Sshd::Control("restart ed rsa");
}

}  // namespace
}  // namespace wl::remotedeployment
