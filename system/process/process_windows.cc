// The Windows form of the process runner. Built only on Windows.
//
// The program is created suspended and put in a job object of its own
// before it runs, so everything it starts is in the job too; at the
// context's end the whole job is terminated. As with the Linux form's
// process group, what the program leaves behind after a normal end keeps
// running (a program it opened for the user, say). The launcher's pipe ends
// are overlapped named pipes, so the calling thread waits for the program,
// the context, both streams and standard input at once. The program gets no
// console window and inherits only its three standard handles.
#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include "base/command_line.h"
#include "base/files.h"
#include "base/handle.h"
#include "base/text.h"
#include "base/wide.h"
#include "system/process/process.h"
#include "system/process/output.h"

namespace wl::system {
namespace {

using base::Handle;
using base::Narrow;
using base::Wide;
using base::WindowsError;

constexpr DWORD kChunk = 64 << 10;

std::string Variable(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return "";
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(name, value.data(), n);
  value.resize(n);
  return Narrow(value);
}

// The launcher's end of one pipe, read or written overlapped.
class PipeEnd {
 public:
  PipeEnd() = default;
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;
  ~PipeEnd() { Close(); }

  // A pipe whose other end, for the program, is inheritable.
  base::Error Open(bool program_reads, Handle* program_end) {
    static std::atomic<unsigned> serial{0};
    std::wstring name = L"\\\\.\\pipe\\wintrope-launcher-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                        std::to_wstring(serial++);
    DWORD access = (program_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) | FILE_FLAG_OVERLAPPED |
                   FILE_FLAG_FIRST_PIPE_INSTANCE;
    pipe_ = Handle(CreateNamedPipeW(name.c_str(), access,
                                    PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                    kChunk, kChunk, 0, nullptr));
    if (!pipe_.IsOpen()) return WindowsError("pipe");
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    *program_end = Handle(CreateFileW(name.c_str(), program_reads ? GENERIC_READ : GENERIC_WRITE, 0, &inherit,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!program_end->IsOpen()) return WindowsError("pipe");
    event_ = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event_.IsOpen()) return WindowsError("pipe");
    buf_.resize(kChunk);
    return base::Error();
  }

  bool IsOpen() const { return pipe_.IsOpen(); }
  bool pending() const { return pending_; }
  HANDLE event() const { return event_.Get(); }

  // Starts a read; what it got at once is in *got. False at the end of the
  // stream (or on an error, after which nothing more comes either).
  bool StartRead(std::string_view* got) { return Start(nullptr, got); }
  // Starts writing bytes; *got is what was written at once.
  bool StartWrite(std::string_view bytes, std::string_view* got) { return Start(&bytes, got); }

  // The operation's result once its event is set: false at the end.
  bool Finish(std::string_view* got) {
    DWORD n = 0;
    pending_ = false;
    if (!GetOverlappedResult(pipe_.Get(), &ov_, &n, FALSE)) return Close(), false;
    *got = std::string_view(buf_.data(), n);
    return true;
  }

  // The bytes the pipe holds now, without waiting for more.
  size_t Available() {
    DWORD n = 0;
    if (!PeekNamedPipe(pipe_.Get(), nullptr, 0, nullptr, &n, nullptr)) return 0;
    return n;
  }

  void Close() {
    if (pending_) {
      DWORD n = 0;
      CancelIoEx(pipe_.Get(), &ov_);
      GetOverlappedResult(pipe_.Get(), &ov_, &n, TRUE);
      pending_ = false;
    }
    pipe_.Reset();
  }

 private:
  bool Start(const std::string_view* write, std::string_view* got) {
    *got = {};
    ov_ = OVERLAPPED{};
    ov_.hEvent = event_.Get();
    DWORD n = 0;
    BOOL done;
    if (write) {
      DWORD size = static_cast<DWORD>(std::min<size_t>(write->size(), kChunk));
      std::copy_n(write->data(), size, buf_.data());
      done = WriteFile(pipe_.Get(), buf_.data(), size, &n, &ov_);
    } else {
      done = ReadFile(pipe_.Get(), buf_.data(), kChunk, &n, &ov_);
    }
    if (!done && GetLastError() == ERROR_IO_PENDING) {
      pending_ = true;
      return true;
    }
    if (!done || (!write && n == 0)) return Close(), false;
    // Done at once: its result is still fetched through the overlapped record.
    if (!GetOverlappedResult(pipe_.Get(), &ov_, &n, FALSE)) return Close(), false;
    *got = std::string_view(buf_.data(), n);
    return true;
  }

  Handle pipe_;
  Handle event_;
  OVERLAPPED ov_{};
  bool pending_ = false;
  std::vector<char> buf_;
};

// One output stream of the program.
struct Stream {
  PipeEnd end;
  std::string* kept;
  size_t cap;
  bool* cut;
};

using internal::Progress;

void Keep(Stream& s, Progress& progress, std::string_view bytes) {
  if (!bytes.empty()) internal::Keep(s.kept, s.cap, s.cut, progress, bytes);
}

// Reads what is there now and leaves a read waiting for more.
void Pump(Stream& s, Progress& progress) {
  std::string_view got;
  while (s.end.IsOpen() && !s.end.pending() && s.end.StartRead(&got)) Keep(s, progress, got);
}

// After the program has ended: what the pipe held at that moment, and no
// more. Processes it left behind may keep the pipe open and writing; they do
// not keep the call waiting.
void Drain(Stream& s, Progress& progress) {
  std::string_view got;
  if (s.end.pending() && WaitForSingleObject(s.end.event(), 0) == WAIT_OBJECT_0 && s.end.Finish(&got)) {
    Keep(s, progress, got);
  }
  if (s.end.pending()) s.end.Close();
  for (size_t left = s.end.IsOpen() ? s.end.Available() : 0; left > 0 && s.end.StartRead(&got);) {
    if (s.end.pending()) {
      // Bytes were there, so the read ends at once.
      WaitForSingleObject(s.end.event(), INFINITE);
      if (!s.end.Finish(&got)) break;
    }
    Keep(s, progress, got);
    left -= std::min(left, got.size());
  }
  s.end.Close();
}

// Deletes the attribute list when the start is over.
class Attributes {
 public:
  explicit Attributes(const std::vector<HANDLE>& inherited) : inherited_(inherited) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buf_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
    ok_ = InitializeProcThreadAttributeList(list_, 1, 0, &size) &&
          UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited_.data(),
                                    inherited_.size() * sizeof(HANDLE), nullptr, nullptr);
  }
  ~Attributes() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  bool ok() const { return ok_; }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> inherited_;
  std::vector<char> buf_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  bool ok_ = false;
};

// 0, or why path is no program this process may run.
int ExecutableProblem(const std::string& path) {
  DWORD attributes = GetFileAttributesW(Wide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return ENOENT;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EACCES;
  return 0;
}

bool IsAbsolute(std::string_view dir) {
  return (dir.size() >= 3 && dir[1] == ':' && (dir[2] == '\\' || dir[2] == '/')) || dir.starts_with("\\\\");
}

bool HasFolder(std::string_view name) { return name.find_first_of("\\/:") != std::string_view::npos; }

class LocalRunner final : public ProcessRunner {
 public:
  base::Result<ProcessResult> Run(const base::Context& ctx, const ProcessOptions& opts) override;
};

base::Result<ProcessResult> LocalRunner::Run(const base::Context& ctx, const ProcessOptions& opts) {
  ProcessResult res;
  if (base::Error e = ctx.Err()) {
    res.ended_by_context = true;
    res.error = e;
    return res;
  }
  std::string path = opts.program;
  if (!HasFolder(path)) {
    auto found = LookPath(path, Variable(L"PATH"));
    if (!found) return base::Fail(found.error());
    path = std::move(*found);
  } else if (!IsAbsolute(path) && !opts.dir.empty()) {
    // Windows would take it from the launcher's folder, not the child's.
    path = opts.dir + "\\" + path;
  }
  std::string what = "start " + base::Quote(opts.program);
  if (!opts.dir.empty()) what += " in " + base::Quote(opts.dir);

  // Not killed when the job's last handle goes: only the context's end ends
  // what the program left behind.
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.IsOpen()) return base::Fail(WindowsError(what));

  Stream streams[2] = {{{}, &res.stdout_bytes, opts.stdout_cap, &res.stdout_cut},
                       {{}, &res.stderr_bytes, opts.stderr_cap, &res.stderr_cut}};
  Handle program_out, program_err, program_in;
  PipeEnd input;
  if (base::Error e = streams[0].end.Open(false, &program_out)) return base::Fail(e);
  if (base::Error e = streams[1].end.Open(false, &program_err)) return base::Fail(e);
  if (opts.stdin_bytes) {
    if (base::Error e = input.Open(true, &program_in)) return base::Fail(e);
  } else {
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    program_in = Handle(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                    0, nullptr));
    if (!program_in.IsOpen()) return base::Fail(WindowsError("open NUL"));
  }

  Attributes attributes({program_in.Get(), program_out.Get(), program_err.Get()});
  if (!attributes.ok()) return base::Fail(WindowsError(what));
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(si);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = program_in.Get();
  si.StartupInfo.hStdOutput = program_out.Get();
  si.StartupInfo.hStdError = program_err.Get();
  si.lpAttributeList = attributes.get();

  std::wstring line = Wide(base::WindowsArgEscape(opts.program));
  for (const std::string& a : opts.args) line += L" " + Wide(base::WindowsArgEscape(a));
  std::wstring env;
  if (opts.env) {
    for (const std::string& e : *opts.env) env += Wide(e) + L'\0';
    if (opts.env->empty()) env += L'\0';
    env += L'\0';
  }
  std::wstring dir = Wide(opts.dir);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(Wide(path).c_str(), line.data(), nullptr, nullptr, TRUE,
                      CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                      opts.env ? env.data() : nullptr, dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi)) {
    return base::Fail(WindowsError(what));
  }
  Handle process(pi.hProcess), thread(pi.hThread);
  if (!AssignProcessToJobObject(job.Get(), process.Get())) {
    base::Error e = WindowsError(what);
    TerminateProcess(process.Get(), 1);
    WaitForSingleObject(process.Get(), INFINITE);
    return base::Fail(e);
  }
  ResumeThread(thread.Get());
  program_in.Reset();
  program_out.Reset();
  program_err.Reset();

  // The job lives until this call returns, so the kill cannot miss.
  std::atomic<bool> killed{false};
  base::DoneRegistration on_done = ctx.OnDone([job = job.Get(), &killed] {
    killed.store(true);
    TerminateJobObject(job, 1);
  });

  Progress progress{opts.progress};
  std::string_view left = opts.stdin_bytes ? std::string_view(*opts.stdin_bytes) : std::string_view();
  if (left.empty()) input.Close();
  for (bool exited = false; !exited;) {
    for (Stream& s : streams) Pump(s, progress);
    std::string_view wrote;
    while (input.IsOpen() && !input.pending() && !left.empty() && input.StartWrite(left, &wrote)) {
      left.remove_prefix(wrote.size());
    }
    if (left.empty() && input.IsOpen() && !input.pending()) input.Close();

    HANDLE waits[4] = {process.Get()};
    DWORD n = 1;
    for (Stream& s : streams) {
      if (s.end.pending()) waits[n++] = s.end.event();
    }
    if (input.pending()) waits[n++] = input.event();
    DWORD which = WaitForMultipleObjects(n, waits, FALSE, INFINITE);
    if (which == WAIT_FAILED) {
      base::Error e = WindowsError("wait");
      on_done.Reset();
      TerminateJobObject(job.Get(), 1);
      WaitForSingleObject(process.Get(), INFINITE);
      return base::Fail(e);
    }
    if (WaitForSingleObject(process.Get(), 0) == WAIT_OBJECT_0) exited = true;
    for (Stream& s : streams) {
      std::string_view got;
      if (s.end.pending() && WaitForSingleObject(s.end.event(), 0) == WAIT_OBJECT_0 && s.end.Finish(&got)) {
        Keep(s, progress, got);
      }
    }
    if (input.pending() && WaitForSingleObject(input.event(), 0) == WAIT_OBJECT_0) {
      if (input.Finish(&wrote)) left.remove_prefix(std::min(left.size(), wrote.size()));
    }
  }

  on_done.Reset();
  res.ended_by_context = killed.load();
  input.Close();
  for (Stream& s : streams) Drain(s, progress);

  DWORD code = 0;
  if (!GetExitCodeProcess(process.Get(), &code)) return base::Fail(WindowsError("wait"));
  res.exit_code = static_cast<int>(code);
  if (res.ended_by_context) {
    res.error = ctx.Err();
  } else if (res.exit_code != 0) {
    res.error = base::Error(std::make_shared<ExitError>(res.exit_code, 0, false));
  }
  return res;
}

}  // namespace

ExitError::ExitError(int exit_code, int signal, bool core_dumped)
    : exit_code_(exit_code), signal_(signal), core_dumped_(core_dumped) {}

std::string ExitError::Text() const { return "exit status " + std::to_string(exit_code_); }

ProcessRunner& LocalProcessRunner() {
  static LocalRunner* runner = new LocalRunner();
  return *runner;
}

base::Result<ProcessResult> RunProcess(const base::Context& ctx, const ProcessOptions& opts) {
  return LocalProcessRunner().Run(ctx, opts);
}

base::Result<std::string> LookPath(std::string_view name, std::string_view path_list) {
  if (HasFolder(name)) {
    std::string path(name);
    if (int e = ExecutableProblem(path)) return base::Fail(base::SystemError(base::Quote(name), e));
    return path;
  }
  // A bare name may leave out its ".exe" or ".com"; no other kind of file
  // is started (a batch file would run through the command interpreter).
  std::vector<std::string> names;
  std::string lower = base::AsciiLower(name);
  if (lower.ends_with(".exe") || lower.ends_with(".com")) {
    names.emplace_back(name);
  } else {
    names = {std::string(name) + ".exe", std::string(name) + ".com"};
  }
  if (!name.empty()) {
    while (true) {
      size_t semicolon = path_list.find(';');
      std::string_view dir = path_list.substr(0, semicolon);
      if (IsAbsolute(dir)) {
        for (const std::string& n : names) {
          std::string candidate = std::string(dir) + (dir.ends_with('\\') || dir.ends_with('/') ? "" : "\\") + n;
          if (ExecutableProblem(candidate) == 0) return candidate;
        }
      }
      if (semicolon == std::string_view::npos) break;
      path_list.remove_prefix(semicolon + 1);
    }
  }
  return base::Fail(
      base::WithText(base::SystemError("", ENOENT), base::Quote(name) + ": executable file not found in PATH"));
}

}  // namespace wl::system
#endif  // _WIN32
