// The setup port on Windows, and the host over it. Built only on Windows.
#ifdef _WIN32

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/architecture.h"
#include "base/encoding.h"
#include "base/handle.h"
#include "base/text.h"
#include "base/wide.h"
#include "launcher/docker/discover.h"
#include "launcher/windowssetup/port.h"
#include "launcher/windowssetup/quoting.h"
#include "launcher/windowssetup/system_host.h"
#include "system/registry/registry.h"
#include "system/syspath/syspath.h"

namespace wl::windowssetup {
namespace {

// How long a run's output is waited for once its context has ended it.
constexpr DWORD kOutputGraceMs = 1000;

using base::Handle;
using base::Narrow;
using base::Wide;

// The launcher's environment with entries added, an entry of the same name
// (compared without regard to case) replaced.
std::wstring EnvironmentBlock(const std::vector<std::string>& extra) {
  std::vector<std::wstring> entries;
  // If Windows returns no block, the child gets only the added entries.
  if (wchar_t* block = GetEnvironmentStringsW()) {
    // The block is a row of zero-terminated strings closed by an empty one, so each step skips a
    // string and its terminator.
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) entries.emplace_back(p);
    FreeEnvironmentStringsW(block);
  }
  for (const std::string& e : extra) {
    std::wstring entry = Wide(e);
    // The '=' is kept in the name, so "PATH=" does not match "PATHEXT=...". Every added entry must
    // contain one: without it npos + 1 wraps to 0, and the empty name would match and erase all
    // entries.
    std::wstring name = entry.substr(0, entry.find(L'=') + 1);
    std::erase_if(entries, [&](const std::wstring& have) {
      return have.size() >= name.size() && _wcsnicmp(have.c_str(), name.c_str(), name.size()) == 0;
    });
    entries.push_back(std::move(entry));
  }
  std::wstring out;
  for (const std::wstring& e : entries) {
    out += e;
    out += L'\0';
  }
  // The extra terminator marks the end of the whole block, as CreateProcessW requires.
  out += L'\0';
  return out;
}

// Owns the folder and removes it with its contents. wide_ must stay declared before path_, because
// path_ is computed from it.
class WindowsFolder final : public ScratchFolder {
 public:
  explicit WindowsFolder(std::wstring path) : wide_(std::move(path)), path_(Narrow(wide_)) {}
  ~WindowsFolder() override {
    std::error_code ignored;
    // The error_code overload does not throw for file system errors, which matters in a
    // destructor; a folder that cannot be removed is left behind silently.
    std::filesystem::remove_all(std::filesystem::path(wide_), ignored);
  }
  const std::string& path() const override { return path_; }

 private:
  std::wstring wide_;
  std::string path_;
};

class WindowsFile final : public OutputFile {
 public:
  WindowsFile(std::string path, Handle h) : path_(std::move(path)), h_(std::move(h)) {}
  const std::string& path() const override { return path_; }
  base::WriteResult Write(std::string_view bytes) override {
    size_t written = 0;
    while (written < bytes.size()) {
      // WriteFile takes a 32-bit count, so large input goes out in pieces of at most 1 GiB; 2.5
      // GiB takes at least three calls.
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - written, 1 << 30));
      DWORD n = 0;
      if (!WriteFile(h_.Get(), bytes.data() + written, chunk, &n, nullptr)) {
        // Reports the bytes that earlier rounds already wrote, along with the error.
        return {written, base::WindowsError("write " + path_)};
      }
      written += n;
    }
    return {written, {}};
  }
  base::Error Close() override {
    HANDLE h = h_.Get();
    base::Error e;
    // Flushing first brings out write errors that Windows had delayed. The error is taken before
    // the handle is closed, and the handle is closed either way.
    if (!FlushFileBuffers(h)) e = base::WindowsError("write " + path_);
    h_.Reset();
    return e;
  }

 private:
  std::string path_;
  Handle h_;
};

class WindowsPort final : public SetupPort {
 public:
  base::Result<std::string> SystemFolder() override {
    wchar_t buffer[MAX_PATH];
    UINT n = GetSystemDirectoryW(buffer, MAX_PATH);
    // A result of MAX_PATH or more is the size needed, not a length, and the buffer then holds no
    // path.
    if (n == 0 || n >= MAX_PATH) return base::Fail(base::WindowsError("find the Windows system folder"));
    return Narrow(std::wstring_view(buffer, n));
  }

  base::Result<std::string> OwnProgram() override {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
      DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
      if (n == 0) return base::Fail(base::WindowsError("find the Launcher's program"));
      // A truncated path fills the whole buffer, so only a smaller count proves that it is
      // complete. The buffer grows from 260 to 520 to 1040 characters and so on.
      if (n < buffer.size()) return Narrow(std::wstring_view(buffer.data(), n));
      buffer.resize(buffer.size() * 2);
    }
  }

  std::string Architecture() override { return std::string(base::BuildArchitecture()); }

  // Starts the program hidden inside a job, collects its output on a second thread and waits for
  // the process or the context, whichever ends first. Failing to start and being cancelled go into
  // error; a nonzero exit code does not.
  HiddenRun Run(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args,
                const std::vector<std::string>& extra_env) override {
    HiddenRun out;
    if (base::Error e = ctx.Err()) {
      out.error = e;
      return out;
    }
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_raw = nullptr, write_raw = nullptr;
    if (!CreatePipe(&read_raw, &write_raw, &inherit, 0)) {
      out.error = base::WindowsError("start " + program);
      return out;
    }
    Handle read_end(read_raw), write_end(write_raw);
    // The child needs only the write end. An inherited read end would keep the pipe open from its
    // side.
    SetHandleInformation(read_end.Get(), HANDLE_FLAG_INHERIT, 0);
    // With NUL as its input, a program that asks a question reads the end of input at once instead
    // of waiting for an answer.
    Handle input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                             nullptr));

    // Everything the program starts dies with the job when the context ends
    // (an elevated child is outside it; that is Windows' rule). Not when the
    // job's handle goes: Docker Desktop, started through PowerShell, must
    // outlive the run.
    Handle job(CreateJobObjectW(nullptr, nullptr));
    if (!job.Get()) {
      out.error = base::WindowsError("start " + program);
      return out;
    }

    std::wstring line = Wide(WindowsArgEscape(program));
    for (const std::string& a : args) line += L" " + Wide(WindowsArgEscape(a));
    std::wstring env = EnvironmentBlock(extra_env);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    si.hStdInput = input.Get();
    // Both streams share one pipe, so error messages arrive in the output in the order they were
    // written.
    si.hStdOutput = write_end.Get();
    si.hStdError = write_end.Get();
    PROCESS_INFORMATION pi{};
    std::wstring wide_program = Wide(program);
    // Started suspended, so that the process can join the job before it runs; children it started
    // earlier would be outside the job. CreateProcessW may write to the command line, which is why
    // it gets the string's own buffer.
    if (!CreateProcessW(wide_program.c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED, env.data(), nullptr, &si,
                        &pi)) {
      out.error = base::WindowsError("start " + program);
      return out;
    }
    Handle process(pi.hProcess), thread(pi.hThread);
    AssignProcessToJobObject(job.Get(), process.Get());
    ResumeThread(thread.Get());
    // While this process holds a write end, ReadFile would not report the end of the pipe and the
    // reader would wait forever.
    write_end.Reset();  // the child holds the only writer now

    Handle output_done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Handle reader_thread;
    Handle reader_known(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // Reads while the program runs, because a full pipe would block the program's writes and it
    // would then not end.
    std::thread reader([&] {
      HANDLE self = nullptr;
      // GetCurrentThread gives a pseudo handle that means whichever thread uses it. The waiting
      // thread needs a real one to cancel this thread's read.
      DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                      DUPLICATE_SAME_ACCESS);
      reader_thread = Handle(self);
      // Set after reader_thread is stored, so a thread that has waited for it can read the handle
      // without a race.
      SetEvent(reader_known.Get());
      char buffer[4096];
      DWORD n = 0;
      while (ReadFile(read_end.Get(), buffer, sizeof(buffer), &n, nullptr) && n > 0) out.output.append(buffer, n);
      SetEvent(output_done.Get());
    });

    Handle ended(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // Declared after the event, so the registration is destroyed before the handle its callback
    // uses.
    base::DoneRegistration wake = ctx.OnDone([h = ended.Get()] { SetEvent(h); });
    HANDLE waits[] = {process.Get(), ended.Get()};
    // If both are signalled, the lower index wins, so a program that has already ended counts as
    // finished and not as cancelled.
    DWORD which = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (which != WAIT_OBJECT_0) {
      TerminateJobObject(job.Get(), 1);
      // Termination completes in the background; without this wait the exit code below could still
      // read as running.
      WaitForSingleObject(process.Get(), INFINITE);
      // A grandchild outside the job may hold the pipe: give it a second,
      // then break the reader's blocking read. A cancel that comes before
      // the read has started has nothing to cancel, hence the repeats.
      if (WaitForSingleObject(output_done.Get(), kOutputGraceMs) != WAIT_OBJECT_0) {
        WaitForSingleObject(reader_known.Get(), INFINITE);
        do {
          CancelSynchronousIo(reader_thread.Get());
        } while (WaitForSingleObject(output_done.Get(), 50) != WAIT_OBJECT_0);
      }
      out.error = ctx.Err();
    } else {
      WaitForSingleObject(output_done.Get(), INFINITE);
    }
    // The output is complete only after the join, and destroying a thread that has not been joined
    // would end the launcher.
    reader.join();
    DWORD code = 0;
    out.exit_code = GetExitCodeProcess(process.Get(), &code) ? static_cast<int>(code) : -1;
    return out;
  }

  base::Result<std::unique_ptr<ScratchFolder>> MakeScratchFolder(std::string_view prefix) override {
    wchar_t temp[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    if (n == 0 || n > MAX_PATH) return base::Fail(base::WindowsError("find the temporary folder"));
    // Only a name that is already taken leads to another try; any other failure is returned at
    // once. CreateDirectoryW refuses an existing folder, so the one returned is new.
    for (int attempt = 0; attempt < 10; ++attempt) {
      auto suffix = base::RandomBase32(10);
      if (!suffix) return base::Fail(suffix.error());
      std::wstring path = std::wstring(temp, n) + Wide(prefix) + Wide(base::AsciiLower(*suffix));
      if (CreateDirectoryW(path.c_str(), nullptr)) return std::unique_ptr<ScratchFolder>(new WindowsFolder(path));
      if (GetLastError() != ERROR_ALREADY_EXISTS) return base::Fail(base::WindowsError("make a temporary folder"));
    }
    return base::Fail("make a temporary folder: every name was taken");
  }

  base::Result<std::unique_ptr<OutputFile>> CreateExclusive(const ScratchFolder& folder,
                                                            std::string_view name) override {
    std::string path = folder.path() + "\\" + std::string(name);
    // Others may read it (the signature check, the installer), none may
    // change or replace it while it is open.
    Handle h(CreateFileW(Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
    // CREATE_NEW fails when the name exists, so an older file is not overwritten or reused.
    if (!h.Get()) return base::Fail(base::WindowsError("create " + path));
    return std::unique_ptr<OutputFile>(new WindowsFile(path, std::move(h)));
  }

  registry::Registry& Registry() override { return registry::System(); }
  base::Result<std::string> DesktopExecutable() override { return docker::DesktopExecutable(); }
  void EnrichPath() override { syspath::Enrich(); }
};

}  // namespace

std::unique_ptr<WindowsSetupHost> NewWindowsSetupHost() {
  // Shared by all hosts and deliberately not deleted, since each host refers to it and may last
  // until the process ends. The port has no fields, so sharing it mixes no state between hosts.
  static WindowsPort* port = new WindowsPort();
  return std::make_unique<SystemSetupHost>(*port);
}

}  // namespace wl::windowssetup

#endif  // _WIN32
