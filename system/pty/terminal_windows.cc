#ifdef _WIN32

#include <windows.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/command_line.h"
#include "base/handle.h"
#include "base/wide.h"
#include "system/pty/terminal.h"

namespace wl::pty {
namespace {

using terminalsession::EndOfFile;
using terminalsession::IoResult;

using base::WindowsError;
using base::Wide;

COORD Size(int columns, int rows) { return COORD{static_cast<SHORT>(columns), static_cast<SHORT>(rows)}; }


// Each entry and one NUL, then one more NUL; an empty list gives two NULs.
std::wstring Environment(const std::vector<std::string>& entries) {
  std::wstring block;
  for (const std::string& e : entries) {
    block += Wide(e);
    block += L'\0';
  }
  if (entries.empty()) block += L'\0';
  block += L'\0';
  return block;
}

base::Result<HANDLE> Spawn(HPCON console, const std::string& program, const std::vector<std::string>& arguments,
                           const std::vector<std::string>& environment) {
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return base::Fail(WindowsError("start " + program));
  struct Delete {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~Delete() { DeleteProcThreadAttributeList(a); }
  } del{attributes};
  if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, console, sizeof(HPCON), nullptr,
                                 nullptr)) {
    return base::Fail(WindowsError("start " + program));
  }
  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof(STARTUPINFOEXW);
  info.lpAttributeList = attributes;

  std::wstring line = Wide(base::WindowsArgEscape(program));
  for (const std::string& a : arguments) line += L" " + Wide(base::WindowsArgEscape(a));
  std::wstring env = Environment(environment);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                      EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, env.data(), nullptr,
                      &info.StartupInfo, &pi)) {
    return base::Fail(WindowsError("start " + program));
  }
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

class ConsoleTerminal final : public Terminal {
 public:
  ConsoleTerminal(HPCON console, HANDLE process, HANDLE input, HANDLE output)
      : console_(console), process_(process), input_(input), output_(output) {}
  ~ConsoleTerminal() override { (void)Close(); }

  // Starts the exit waiter. Without one, Close alone ends the program and
  // releases the handles.
  base::Error StartWaiter(const base::ThreadStarter& start_thread) {
    base::Result<std::thread> t = start_thread([this] {
      WaitForSingleObject(process_, INFINITE);
      CloseConsole();  // the output pipe then ends
    });
    if (!t) return base::Wrap(t.error(), "start the terminal's exit waiter");
    waiter_ = std::move(*t);
    return base::Error();
  }

  IoResult Read(std::span<char> buffer) override {
    InUse use(*this);
    if (!use.open) return {0, EndOfFile()};
    DWORD n = 0;
    if (!ReadFile(output_, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) {
      DWORD code = GetLastError();
      if (code == ERROR_BROKEN_PIPE || code == ERROR_INVALID_HANDLE) return {n, EndOfFile()};
      return {n, WindowsError("read pty-output", code)};
    }
    if (n == 0) return {0, EndOfFile()};
    return {n, base::Error()};
  }

  IoResult Write(std::string_view bytes) override {
    InUse use(*this);
    if (!use.open) return {0, base::New("write pty-input: the terminal is closed")};
    DWORD n = 0;
    if (!WriteFile(input_, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr)) {
      return {n, WindowsError("write pty-input")};
    }
    return {n, base::Error()};
  }

  base::Error Resize(int columns, int rows) override {
    if (base::Error e = terminalsession::CheckSize(columns, rows)) return e;
    HRESULT hr = ResizePseudoConsole(console_, Size(columns, rows));
    return FAILED(hr) ? WindowsError("resize pty", static_cast<DWORD>(hr)) : base::Error();
  }

  base::Error Close() override {
    std::lock_guard<std::mutex> g(closing_);
    if (closed_) return base::Error();
    closed_ = true;
    TerminateProcess(process_, 1);  // fails harmlessly when it has ended
    // Before Windows 11 24H2, closing the console waits until it has written
    // its last output, which never happens while nobody reads the pipe: the
    // registry's reader may have stopped, so this reads the rest itself. The
    // console's end of the pipe goes with the console, which ends the reads.
    if (waiter_.joinable()) {
      Drain();
      waiter_.join();
    } else {
      // Only Start gets here, with no reader: the pipe closed first makes
      // the console's writes fail instead of wait.
      WaitForSingleObject(process_, INFINITE);
      CloseOutput();
    }
    CloseConsole();  // a read still blocked returns now, and a write fails
    CloseHandle(process_);
    {
      // A handle closed under a read or write could be reused for another
      // object before that call enters it.
      std::unique_lock<std::mutex> lock(use_mu_);
      closed_handles_ = true;
      use_cv_.wait(lock, [this] { return in_use_ == 0; });
    }
    base::Error in, out;
    if (!CloseHandle(input_)) in = WindowsError("close pty-input");
    if (output_ != nullptr && !CloseHandle(output_)) out = WindowsError("close pty-output");
    if (in && out) return base::WithText(in, in.Text() + "\n" + out.Text());
    return in ? in : out;
  }

 private:
  // A read or write inside the pipe handles; Close waits for none to be.
  struct InUse {
    ConsoleTerminal& t;
    bool open;
    explicit InUse(ConsoleTerminal& terminal) : t(terminal) {
      std::lock_guard<std::mutex> g(t.use_mu_);
      open = !t.closed_handles_;
      if (open) ++t.in_use_;
    }
    ~InUse() {
      if (!open) return;
      std::lock_guard<std::mutex> g(t.use_mu_);
      if (--t.in_use_ == 0) t.use_cv_.notify_all();
    }
  };

  // Reads and drops the console's output until it ends.
  void Drain() {
    std::array<char, 4096> scratch;
    while (!Read(scratch).err) {
    }
  }

  void CloseOutput() {
    CloseHandle(output_);
    output_ = nullptr;
  }

  void CloseConsole() {
    std::call_once(once_, [this] { ClosePseudoConsole(console_); });
  }

  HPCON console_;
  HANDLE process_;
  HANDLE input_;   // "pty-input"
  HANDLE output_;  // "pty-output"
  std::once_flag once_;
  std::mutex closing_;
  bool closed_ = false;
  std::thread waiter_;  // its end is the "exited" signal Close waits for
  std::mutex use_mu_;
  std::condition_variable use_cv_;
  int in_use_ = 0;
  bool closed_handles_ = false;
};

}  // namespace

base::Result<std::unique_ptr<Terminal>> Start(const std::string& program, const std::vector<std::string>& arguments,
                                              const std::vector<std::string>& environment, int columns, int rows,
                                              const base::ThreadStarter& start_thread) {
  if (base::Error e = terminalsession::CheckSize(columns, rows)) return base::Fail(e);
  HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr;
  if (!CreatePipe(&in_read, &in_write, nullptr, 0)) return base::Fail(WindowsError("create pty-input"));
  if (!CreatePipe(&out_read, &out_write, nullptr, 0)) {
    base::Error e = WindowsError("create pty-output");
    CloseHandle(in_read);
    CloseHandle(in_write);
    return base::Fail(e);
  }
  HPCON console = nullptr;
  HRESULT hr = CreatePseudoConsole(Size(columns, rows), in_read, out_write, 0, &console);
  if (FAILED(hr)) {
    for (HANDLE h : {in_read, in_write, out_read, out_write}) CloseHandle(h);
    return base::Fail(WindowsError("create pseudo console", static_cast<DWORD>(hr)));
  }
  // The console holds its own copies.
  CloseHandle(in_read);
  CloseHandle(out_write);
  base::Result<HANDLE> process = Spawn(console, program, arguments, environment);
  if (!process) {
    ClosePseudoConsole(console);
    CloseHandle(in_write);
    CloseHandle(out_read);
    return base::Fail(process.error());
  }
  auto terminal = std::make_unique<ConsoleTerminal>(console, *process, in_write, out_read);
  if (base::Error e = terminal->StartWaiter(start_thread)) {
    (void)terminal->Close();
    return base::Fail(e);
  }
  return std::unique_ptr<Terminal>(std::move(terminal));
}

}  // namespace wl::pty

#endif  // _WIN32
