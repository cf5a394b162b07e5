// What the Windows runner's tests start: process_probe MODE [ARGS...]
//   args              each argument on a line of its own
//   env NAME          the variable's value, or "<none>"
//   cat               standard input to standard output
//   out N M CODE      N bytes to standard output, M to standard error, then exit CODE
//   tree EVENT MUTEX  starts "hold EVENT MUTEX" and waits for ever
//   leave EVENT MUTEX starts "hold EVENT MUTEX", prints its pid and ends
//   hold EVENT MUTEX  owns the named mutex, sets the named event, waits for ever
// Output is written in UTF-8 and binary mode, so the tests compare it as it is.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "base/wide.h"

namespace {

using wl::base::Narrow;
using wl::base::Wide;

HANDLE StartHolder(const std::wstring& event, const std::wstring& mutex, DWORD* pid) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"process_probe hold " + event + L" " + mutex;
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  // Inherits the standard handles, so it holds the output pipes too.
  if (!CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return nullptr;
  CloseHandle(pi.hThread);
  *pid = pi.dwProcessId;
  return pi.hProcess;
}

}  // namespace

int main() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
  int argc = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::wstring> args(wargv + 1, wargv + argc);
  if (args.empty()) return 2;
  const std::wstring& mode = args[0];
  if (mode == L"args") {
    for (size_t i = 1; i < args.size(); ++i) std::cout << Narrow(args[i]) << "\n";
    return 0;
  }
  if (mode == L"env" && args.size() == 2) {
    wchar_t buf[32768];
    DWORD n = GetEnvironmentVariableW(args[1].c_str(), buf, 32768);
    std::cout << (n ? Narrow(std::wstring_view(buf, n)) : "<none>");
    return 0;
  }
  if (mode == L"cat") {
    std::cout << std::cin.rdbuf();
    return 0;
  }
  if (mode == L"out" && args.size() == 4) {
    std::cout << std::string(std::stoul(args[1]), 'o') << std::flush;
    std::cerr << std::string(std::stoul(args[2]), 'e') << std::flush;
    return std::stoi(args[3]);
  }
  if ((mode == L"tree" || mode == L"leave") && args.size() == 3) {
    DWORD pid = 0;
    if (!StartHolder(args[1], args[2], &pid)) return 3;
    if (mode == L"leave") {
      std::cout << pid << std::flush;
      return 0;
    }
    Sleep(INFINITE);
  }
  if (mode == L"hold" && args.size() == 3) {
    HANDLE mutex = CreateMutexW(nullptr, TRUE, args[2].c_str());
    HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, args[1].c_str());
    if (!mutex || !event || !SetEvent(event)) return 4;
    Sleep(INFINITE);
  }
  return 2;
}
