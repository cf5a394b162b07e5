// The Windows form of the instance lock. Built only on Windows.
//
// The lock is a named mutex in the session's namespace, owned without
// waiting; Windows hands an abandoned mutex (its owner ended however it
// ended) to the next taker, so a stale lock cannot exist. The holder listens
// on a named pipe, made first under its name (a pipe made earlier by anyone
// else fails the listener instead of passing it command lines), open to this
// user alone and to no remote client. Both names are made from the user's
// security identifier and the folder, so another user's launcher and another
// folder are strangers. Either side checks that the process at the other end
// of the pipe runs as this user. Up to 64 KiB of command line; the launcher
// sets no handler, so the command line is recorded and otherwise ignored.
#ifdef _WIN32
#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "base/folders.h"
#include "base/handle.h"
#include "base/text.h"
#include "base/wide.h"
#include "system/desktop/instance.h"
#include "system/desktop/instance_internal.h"

namespace wl::system {
namespace {

using base::Handle;
using base::Wide;
using Clock = std::chrono::steady_clock;
using internal::HandoffArgs;
using internal::kMaxHandoff;

// How long the first process waits for one peer's whole command line.
constexpr auto kPeerRead = std::chrono::seconds(2);
// How soon a second process tries again to reach a first that is not
// listening yet.
constexpr auto kHandOffRetry = std::chrono::milliseconds(50);

DWORD MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<DWORD>(std::min<int64_t>(left, INFINITE - 1));
}

// The user's security identifier as text ("S-1-5-21-…"), of this process or
// of another one; empty when it cannot be read.
std::string UserSid(HANDLE process) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return "";
  Handle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.Get(), TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  if (!GetTokenInformation(token.Get(), TokenUser, buf.data(), size, &size)) return "";
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) return "";
  std::string out = base::Narrow(text);
  LocalFree(text);
  return out;
}

bool ProcessIsUs(ULONG pid) {
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.IsOpen()) return false;
  std::string theirs = UserSid(process.Get());
  return !theirs.empty() && theirs == UserSid(GetCurrentProcess());
}

// 64-bit FNV-1a: names of a fixed length whatever the folder's.
uint64_t Fingerprint(std::string_view text) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

struct Names {
  std::string mutex;
  std::string pipe;
};

// The folder's letter case does not matter on Windows.
Names NamesFor(const std::string& dir) {
  std::string key = fmt::format("{:016x}", Fingerprint(UserSid(GetCurrentProcess()) + "|" + base::AsciiLower(dir)));
  return {"Local\\wintrope-launcher-" + key, "\\\\.\\pipe\\wintrope-launcher-" + key};
}

// Waits for an overlapped operation on h, for at most wait or until stop is
// set (when given); an unfinished operation is cancelled. The bytes moved, or
// nothing.
std::optional<DWORD> Await(HANDLE h, OVERLAPPED& ov, DWORD wait, HANDLE stop = nullptr) {
  HANDLE waits[2] = {ov.hEvent, stop};
  DWORD r = WaitForMultipleObjects(stop ? 2 : 1, waits, FALSE, wait);
  DWORD n = 0;
  if (r != WAIT_OBJECT_0) {
    CancelIoEx(h, &ov);
    GetOverlappedResult(h, &ov, &n, TRUE);
    return std::nullopt;
  }
  if (!GetOverlappedResult(h, &ov, &n, FALSE)) return std::nullopt;
  return n;
}

// Reads at most max bytes until the peer closes, or until the deadline: a
// peer that trickles its bytes cannot hold the listener.
std::string ReadBounded(HANDLE pipe, HANDLE event, HANDLE stop, size_t max, bool& too_long) {
  std::string data;
  too_long = false;
  const Clock::time_point deadline = Clock::now() + kPeerRead;
  char buf[4096];
  while (true) {
    OVERLAPPED ov{};
    ov.hEvent = event;
    DWORD n = 0;
    if (!ReadFile(pipe, buf, sizeof(buf), &n, &ov)) {
      if (GetLastError() != ERROR_IO_PENDING) break;
      auto got = Await(pipe, ov, MillisLeft(deadline), stop);
      if (!got) break;
      n = *got;
    } else if (!GetOverlappedResult(pipe, &ov, &n, FALSE)) {
      break;
    }
    if (n == 0) break;
    if (data.size() + n > max) {
      too_long = true;
      break;
    }
    data.append(buf, n);
  }
  return data;
}

// The pipe's security: this user alone may connect.
struct OwnUserOnly {
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  OwnUserOnly() {
    std::wstring sddl = L"D:P(A;;GA;;;" + Wide(UserSid(GetCurrentProcess())) + L")";
    ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sa.lpSecurityDescriptor,
                                                         nullptr);
  }
  ~OwnUserOnly() { LocalFree(sa.lpSecurityDescriptor); }
  OwnUserOnly(const OwnUserOnly&) = delete;
  OwnUserOnly& operator=(const OwnUserOnly&) = delete;
};

}  // namespace

namespace internal {

bool HandOff(const std::string& pipe_name, const std::vector<std::string>& args, std::chrono::milliseconds wait,
             const base::Logger& logger) {
  std::string message = HandoffMessage(args);
  // One limit for the whole hand-off: a first process that is stopped or
  // hung reads nothing.
  const Clock::time_point deadline = Clock::now() + wait;
  std::wstring name = Wide(pipe_name);
  while (true) {
    Handle pipe(CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
    if (pipe.IsOpen()) {
      ULONG server = 0;
      if (!GetNamedPipeServerProcessId(pipe.Get(), &server) || !ProcessIsUs(server)) {
        logger.Warn("the launcher that holds the lock runs as another user");
        return false;
      }
      Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
      OVERLAPPED ov{};
      ov.hEvent = event.Get();
      DWORD n = 0;
      bool delivered = WriteFile(pipe.Get(), message.data(), static_cast<DWORD>(message.size()), &n, &ov) ||
                       GetLastError() == ERROR_IO_PENDING;
      if (delivered) {
        auto written = Await(pipe.Get(), ov, MillisLeft(deadline));
        delivered = written && *written == message.size();
      }
      if (!delivered) logger.Warn("could not pass the command line to the running launcher");
      return delivered;
    }
    DWORD e = GetLastError();
    // The first process has the lock but may not be listening yet (no pipe),
    // or is busy with another second process (busy).
    bool retry = e == ERROR_FILE_NOT_FOUND || e == ERROR_PIPE_BUSY;
    if (!retry || Clock::now() >= deadline) {
      logger.Warn("could not reach the running launcher",
                  {{"error", base::WindowsError("open the instance pipe", e).Text()}});
      return false;
    }
    if (e == ERROR_PIPE_BUSY) {
      WaitNamedPipeW(name.c_str(), std::max<DWORD>(1, MillisLeft(deadline)));
    } else {
      std::this_thread::sleep_for(std::min<Clock::duration>(kHandOffRetry, deadline - Clock::now()));
    }
  }
}

}  // namespace internal

base::Result<InstanceDecision> DecideInstance(InstanceOptions options) {
  base::Logger logger(options.log);
  if (options.dir.empty()) return base::Fail("decide the launcher instance: no folder");
  Names names = NamesFor(options.dir);
  std::unique_ptr<InstanceLock> lock(new InstanceLock());
  lock->mutex_ = CreateMutexW(nullptr, FALSE, Wide(names.mutex).c_str());
  if (!lock->mutex_) return base::Fail(base::WindowsError("take the instance lock"));
  lock->stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  lock->decided_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!lock->stop_ || !lock->decided_) return base::Fail(base::WindowsError("take the instance lock"));
  lock->pipe_name_ = names.pipe;
  lock->logger_ = logger;
  std::vector<std::string> args = options.args;
  std::chrono::milliseconds handoff_wait = options.handoff_wait;
  lock->options_ = std::move(options);
  InstanceLock* l = lock.get();
  lock->listener_ = std::thread([l] { l->Listen(); });
  WaitForSingleObject(lock->decided_, INFINITE);
  if (!lock->owned_) {
    lock.reset();  // ends the listener's thread and closes the mutex
    // The second process ends either way: a failure is recorded only.
    internal::HandOff(names.pipe, args, handoff_wait, logger);
    return InstanceDecision{};
  }
  InstanceDecision d;
  d.lock = std::move(lock);
  return d;
}

void InstanceLock::Listen() {
  DWORD taken = WaitForSingleObject(mutex_, 0);
  owned_ = taken == WAIT_OBJECT_0 || taken == WAIT_ABANDONED;
  if (taken == WAIT_ABANDONED) logger_.Info("took over the lock of a launcher that ended without releasing it");
  SetEvent(decided_);
  if (!owned_) return;

  OwnUserOnly security;
  Handle pipe(CreateNamedPipeW(Wide(pipe_name_).c_str(),
                               PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                               PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
                               kMaxHandoff, 0, security.sa.lpSecurityDescriptor ? &security.sa : nullptr));
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!pipe.IsOpen() || !event.IsOpen()) {
    logger_.Warn("cannot listen for other launchers",
                 {{"error", base::WindowsError("make the instance pipe").Text()}});
    // The lock still holds: a second launcher must not start.
    WaitForSingleObject(stop_, INFINITE);
  }
  while (pipe.IsOpen() && event.IsOpen()) {
    OVERLAPPED ov{};
    ov.hEvent = event.Get();
    bool connected = ConnectNamedPipe(pipe.Get(), &ov) || GetLastError() == ERROR_PIPE_CONNECTED;
    if (!connected && GetLastError() == ERROR_IO_PENDING) connected = Await(pipe.Get(), ov, INFINITE, stop_).has_value();
    if (WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0) break;
    if (!connected) {
      // A peer that came and went before it was seen.
      DisconnectNamedPipe(pipe.Get());
      continue;
    }
    ULONG client = 0;
    if (!GetNamedPipeClientProcessId(pipe.Get(), &client) || !ProcessIsUs(client)) {
      logger_.Warn("refused a command line from another user");
      DisconnectNamedPipe(pipe.Get());
      continue;
    }
    bool too_long = false;
    std::string data = ReadBounded(pipe.Get(), event.Get(), stop_, kMaxHandoff, too_long);
    DisconnectNamedPipe(pipe.Get());
    std::vector<std::string> args = HandoffArgs(data, too_long);
    logger_.Info("another launcher was started and handed over", {{"args", std::to_string(args.size())}});
    if (options_.on_second) options_.on_second(args);
  }
  // The pipe goes first, so a second process never reaches a listener that
  // no longer holds the lock.
  pipe.Reset();
  ReleaseMutex(mutex_);
}

InstanceLock::~InstanceLock() {
  if (stop_) SetEvent(stop_);
  if (listener_.joinable()) listener_.join();
  for (void* h : {mutex_, stop_, decided_}) {
    if (h) CloseHandle(h);
  }
}

void InstanceLock::StopListening() {}

// A folder name only: the lock and the pipe are named after it.
std::string InstanceDirFor(std::string_view settings_dir) { return std::string(settings_dir) + "\\instance"; }

}  // namespace wl::system
#endif  // _WIN32
