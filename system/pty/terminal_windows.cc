#ifdef _WIN32

#include <windows.h>

#include <climits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "system/pty/terminal.h"

namespace wl::pty {
namespace {

using terminalsession::EndOfFile;
using terminalsession::IoResult;

base::Error WindowsError(const std::string& what, DWORD code) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (n > 0) {
    int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    message.resize(static_cast<size_t>(size));
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), message.data(), size, nullptr, nullptr);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    LocalFree(text);
  } else {
    message = "Windows error " + std::to_string(code);
  }
  return base::New(what + ": " + message);
}

base::Error LastError(const std::string& what) { return WindowsError(what, GetLastError()); }

std::wstring Wide(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

COORD Size(int columns, int rows) { return COORD{static_cast<SHORT>(columns), static_cast<SHORT>(rows)}; }

base::Error SizeError(int columns, int rows) {
  if (columns < 1 || rows < 1 || columns > SHRT_MAX || rows > SHRT_MAX) {
    return base::New("invalid terminal size " + std::to_string(columns) + "x" + std::to_string(rows));
  }
  return base::Error();
}

// One argument as CommandLineToArgvW reads it back: quoted when it is empty
// or holds blanks or quotes; backslashes doubled only before a quote.
void AppendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
    else line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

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
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return base::Fail(LastError("start " + program));
  struct Delete {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~Delete() { DeleteProcThreadAttributeList(a); }
  } del{attributes};
  if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, console, sizeof(HPCON), nullptr,
                                 nullptr)) {
    return base::Fail(LastError("start " + program));
  }
  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof(STARTUPINFOEXW);
  info.lpAttributeList = attributes;

  std::wstring line;
  AppendQuoted(line, Wide(program));
  for (const std::string& a : arguments) {
    line += L' ';
    AppendQuoted(line, Wide(a));
  }
  std::wstring env = Environment(environment);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                      EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, env.data(), nullptr,
                      &info.StartupInfo, &pi)) {
    return base::Fail(LastError("start " + program));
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
    DWORD n = 0;
    if (!WriteFile(input_, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr)) {
      return {n, LastError("write pty-input")};
    }
    return {n, base::Error()};
  }

  base::Error Resize(int columns, int rows) override {
    if (base::Error e = SizeError(columns, rows)) return e;
    HRESULT hr = ResizePseudoConsole(console_, Size(columns, rows));
    return FAILED(hr) ? WindowsError("resize pty", static_cast<DWORD>(hr)) : base::Error();
  }

  base::Error Close() override {
    std::lock_guard<std::mutex> g(closing_);
    if (closed_) return base::Error();
    closed_ = true;
    TerminateProcess(process_, 1);  // fails harmlessly when it has ended
    if (waiter_.joinable()) {
      waiter_.join();
    } else {
      WaitForSingleObject(process_, INFINITE);
    }
    CloseConsole();
    CloseHandle(process_);
    base::Error in, out;
    if (!CloseHandle(input_)) in = LastError("close pty-input");
    if (!CloseHandle(output_)) out = LastError("close pty-output");
    if (in && out) return base::WithText(in, in.Text() + "\n" + out.Text());
    return in ? in : out;
  }

 private:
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
};

}  // namespace

base::Result<std::unique_ptr<Terminal>> Start(const std::string& program, const std::vector<std::string>& arguments,
                                              const std::vector<std::string>& environment, int columns, int rows,
                                              const base::ThreadStarter& start_thread) {
  if (base::Error e = SizeError(columns, rows)) return base::Fail(e);
  HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr;
  if (!CreatePipe(&in_read, &in_write, nullptr, 0)) return base::Fail(LastError("create pty-input"));
  if (!CreatePipe(&out_read, &out_write, nullptr, 0)) {
    base::Error e = LastError("create pty-output");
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
