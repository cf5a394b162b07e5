// The Windows form of the replacement: the old process hands the staged
// build a SYNCHRONIZE handle of itself as the one inherited handle; the
// replacement waits on it, copies itself beside the installed program (a
// running program may be copied, not overwritten, hence the wait) and moves
// the copy over it, then starts it.
#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "shell/updater/digest.h"
#include "shell/updater/platform.h"
#include "shell/updater/replacement.h"

namespace wl::shell::updater {
namespace {

// One argument for CommandLineToArgvW. Windows paths hold no double quote,
// so only the backslashes before the closing quote need doubling.
std::wstring Quoted(std::string_view arg) {
  std::wstring w = Wide(arg);
  size_t trailing = 0;
  while (trailing < w.size() && w[w.size() - 1 - trailing] == L'\\') ++trailing;
  return L"\"" + w + std::wstring(trailing, L'\\') + L"\"";
}

std::wstring CommandLine(const std::string& program, const std::vector<std::string>& args) {
  std::wstring line = Quoted(program);
  for (const std::string& a : args) line += L" " + Quoted(a);
  return line;
}

// Scanners hold a new file for a moment: a move refused for sharing is
// tried again a few times.
bool MoveIntoPlace(const std::wstring& from, const std::wstring& to) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    DWORD err = GetLastError();
    if (err != ERROR_SHARING_VIOLATION && err != ERROR_ACCESS_DENIED && err != ERROR_LOCK_VIOLATION) return false;
    Sleep(200);
  }
  return false;
}

}  // namespace

// Held without write or delete sharing: the file cannot change while it is
// checked and started.
base::Result<ProgramFile> ProgramFile::Open(const std::string& path) {
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(LastError("open " + path));
  return ProgramFile(path, reinterpret_cast<intptr_t>(h));
}

// The running program's file by its module path; its image is held by the
// system, so the name still leads to the bytes that were started.
base::Result<ProgramFile> ProgramFile::OpenRunning() {
  auto self = ProgramPath("");
  if (!self) return base::Fail(self.error());
  return Open(*self);
}

ProgramFile::ProgramFile(ProgramFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {}

ProgramFile::~ProgramFile() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

base::Result<size_t> ProgramFile::ReadAt(int64_t offset, char* buf, size_t size) const {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset & 0xffffffff);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = 0;
  if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buf, static_cast<DWORD>(std::min<size_t>(size, 1 << 20)), &n,
                &at)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return size_t{0};
    return base::Fail(LastError("read " + path_));
  }
  return static_cast<size_t>(n);
}

base::Error StartReplacement(const ProgramFile& file, const Replacement& r) {
  const std::string& program = file.path();
  HANDLE self = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self, SYNCHRONIZE, TRUE, 0)) {
    return LastError("duplicate this process's handle");
  }
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  base::Error err;
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size) ||
      !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &self, sizeof self, nullptr,
                                 nullptr)) {
    err = LastError("limit the replacement's handles");
  } else {
    STARTUPINFOEXW si = {};
    si.StartupInfo.cb = sizeof si;
    si.lpAttributeList = attributes;
    PROCESS_INFORMATION pi = {};
    std::wstring line = CommandLine(program, r.Arguments(reinterpret_cast<intptr_t>(self)));
    if (!CreateProcessW(Wide(program).c_str(), line.data(), nullptr, nullptr, TRUE,
                        EXTENDED_STARTUPINFO_PRESENT | CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS, nullptr, nullptr,
                        &si.StartupInfo, &pi)) {
      err = LastError("start " + program);
    } else {
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    }
    DeleteProcThreadAttributeList(attributes);
  }
  CloseHandle(self);
  return err;
}

base::Error AwaitOldProcess(int64_t wait, std::optional<std::chrono::milliseconds> limit) {
  DWORD waited = WaitForSingleObject(reinterpret_cast<HANDLE>(static_cast<intptr_t>(wait)),
                                     limit ? static_cast<DWORD>(limit->count()) : INFINITE);
  if (waited == WAIT_TIMEOUT) {
    return base::WithText(OldLauncherStillRuns(),
                          fmt::format("the running launcher did not end within {} ms", limit->count()));
  }
  if (waited != WAIT_OBJECT_0) return LastError("wait for the running launcher");
  return base::Error();
}

base::Error ApplyReplacement(const Replacement& r, int64_t wait, const ProgramFile& program) {
  if (base::Error err = AwaitOldProcess(wait, r.timeout)) return err;

  auto bytes = CheckedProgram(r, program);
  if (!bytes) return bytes.error();

  // The bytes checked are the bytes written: no second read by name.
  StagingFile copy(r.target + ".new");
  if (base::Error err = copy.Open()) return base::Wrap(err, "write beside " + r.target);
  if (base::Error err = copy.Write(*bytes)) return base::Wrap(err, "write beside " + r.target);
  if (base::Error err = copy.Finish()) return base::Wrap(err, "write beside " + r.target);
  if (!MoveIntoPlace(Wide(r.target + ".new"), Wide(r.target))) return LastError("replace " + r.target);
  return base::Error();
}

// The Windows copy is the target's name with ".new", overwritten by the
// next attempt; there is nothing else of ours to find.
void RemoveStaleCopies(const std::string&) {}

base::Error StartDetached(const std::string& program) {
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  std::wstring line = CommandLine(program, {});
  if (!CreateProcessW(Wide(program).c_str(), line.data(), nullptr, nullptr, FALSE,
                      CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS, nullptr, nullptr, &si, &pi)) {
    return LastError("start " + program);
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return base::Error();
}

}  // namespace wl::shell::updater
#endif
