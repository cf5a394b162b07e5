#include "launcher/remotedeployment/key_openings.h"

#include <errno.h>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include "base/fd.h"
#include "base/files.h"

namespace wl::remotedeployment {
namespace {

// Far beyond what the bounded rounds take: an opening that runs this long is
// stuck (its process was forked while another thread held a lock it needs).
constexpr std::chrono::seconds kOpeningLimit{60};

// What the child answers: a kind, then the opened key without a passphrase
// (kOpened) or Signer's error text.
enum Answer : char {
  kOpened = 'K',
  kTooSlow = 'S',
  kUnreadable = 'U',
  kPassphrase = 'P',
  kFailed = 'E',
};

// The child's whole work: open the key, write the answer, end. It never
// returns into the launcher's code.
[[noreturn]] void OpenInChild(int out, std::string_view text, std::string_view passphrase, pid_t parent) {
  // Dies with the launcher; a launcher already gone leaves nothing to do.
  (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(1);
  // Nothing of the launcher's stays open here: a socket or pipe end held by
  // this process would outlive the launcher's own close of it.
  if (out > 0) (void)close_range(0, static_cast<unsigned>(out) - 1, 0);
  (void)close_range(static_cast<unsigned>(out) + 1, ~0U, 0);
  sigset_t all;
  sigfillset(&all);
  (void)sigprocmask(SIG_UNBLOCK, &all, nullptr);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) (void)signal(s, SIG_DFL);
  std::string answer;
  base::Result<PrivateKey> key = Signer(text, passphrase);
  if (key) {
    char* b64 = nullptr;
    if (ssh_pki_export_privkey_base64(key->get(), nullptr, nullptr, nullptr, &b64) == SSH_OK && b64 != nullptr) {
      answer = std::string(1, kOpened) + b64;
      OPENSSL_cleanse(b64, std::char_traits<char>::length(b64));
      ssh_string_free_char(b64);
    } else {
      answer = std::string(1, kFailed) + "the opened private key could not be handed over";
    }
  } else if (base::Is(key.error(), KeyTooSlow())) {
    answer = std::string(1, kTooSlow);
  } else if (base::Is(key.error(), KeyUnreadable())) {
    answer = std::string(1, kUnreadable) + key.error().Text();
  } else if (base::Is(key.error(), PassphraseRequired())) {
    answer = std::string(1, kPassphrase);
  } else {
    answer = std::string(1, kFailed) + key.error().Text();
  }
  (void)base::WriteAll(out, answer);
  OPENSSL_cleanse(answer.data(), answer.size());
  _exit(0);
}

base::Result<PrivateKey> FromAnswer(std::string& answer) {
  if (answer.empty()) return base::Fail("the private key's opening ended without an answer");
  const std::string_view rest = std::string_view(answer).substr(1);
  switch (answer[0]) {
    case kOpened: {
      base::Result<PrivateKey> key = Signer(rest, "");
      OPENSSL_cleanse(answer.data(), answer.size());
      return key;
    }
    case kTooSlow:
      return base::Fail(KeyTooSlow());
    case kUnreadable:
      return base::Fail(base::WithText(KeyUnreadable(), std::string(rest)));
    case kPassphrase:
      return base::Fail(PassphraseRequired());
    default:
      return base::Fail(std::string(rest));
  }
}

}  // namespace

const base::Error& KeyOpenings::Stopped() {
  static const base::Error err = base::New("launcher is stopping");
  return err;
}

void KeyOpenings::Kill(pid_t child) {
  std::lock_guard lock(mu_);
  if (children_.contains(child)) (void)::kill(child, SIGKILL);
}

void KeyOpenings::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (pid_t child : children_) (void)::kill(child, SIGKILL);
}

base::Result<PrivateKey> KeyOpenings::Open(const base::Context& ctx, std::string_view text,
                                           std::string_view passphrase) {
  if (passphrase.empty()) return Signer(text, passphrase);
  if (base::Error err = ctx.Err()) return base::Fail(err);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::SystemError("open a private key: pipe", errno));
  base::Fd in(fds[0]), out(fds[1]);
  const pid_t parent = ::getpid();
  pid_t child;
  {
    // Under the lock, so that Close either sees the child or has refused it.
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(Stopped());
    child = ::fork();
    if (child == 0) OpenInChild(out.Get(), text, passphrase, parent);
    if (child < 0) return base::Fail(base::SystemError("open a private key: fork", errno));
    children_.insert(child);
    // Closed before another opening forks: a child holding this end would
    // keep the pipe from ending when this child does.
    (void)out.Close();
  }

  std::string answer;
  {
    base::ScopedContext limit = base::WithTimeout(ctx, kOpeningLimit);
    // The end of the wait kills the child, whose end closes the pipe.
    base::DoneRegistration kill = limit.ctx().OnDone([this, child] { Kill(child); });
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(in.Get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
    OPENSSL_cleanse(buf, sizeof buf);
  }
  bool stopping;
  {
    std::lock_guard lock(mu_);
    children_.erase(child);
    stopping = closed_;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  const bool finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (base::Error err = ctx.Err()) {
    OPENSSL_cleanse(answer.data(), answer.size());
    return base::Fail(err);
  }
  if (!finished) {
    OPENSSL_cleanse(answer.data(), answer.size());
    if (stopping) return base::Fail(Stopped());
    return base::Fail("the private key's opening was stopped: it took too long");
  }
  return FromAnswer(answer);
}

KeyOpener KeyOpenings::Check(const base::Context& ctx) {
  return [this, ctx](std::string_view text, std::string_view passphrase) {
    base::Result<PrivateKey> key = Open(ctx, text, passphrase);
    return key ? base::Error() : key.error();
  };
}

KeyOpener StopAware(KeyOpener check, base::Error* stopped) {
  return [check = std::move(check), stopped](std::string_view text, std::string_view passphrase) {
    base::Error err = check(text, passphrase);
    if (base::Is(err, KeyOpenings::Stopped())) *stopped = err;
    return err;
  };
}

KeyOpener WithOpened(std::optional<OpenedKey> opened) {
  return [opened = std::move(opened)](std::string_view text, std::string_view passphrase) {
    if (opened && opened->text == text && opened->passphrase == passphrase) return opened->result;
    return CheckPrivateKey(text, passphrase);
  };
}

}  // namespace wl::remotedeployment
