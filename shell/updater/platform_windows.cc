// The Windows form of the self-updater's system part: staging under
// %LocalAppData%\Wintrope Launcher\updates, files through the wide calls.
#ifdef _WIN32
#include <windows.h>

#include <cstdlib>

#include "base/files.h"
#include "shell/updater/platform.h"
#include "shell/updater/updater.h"

namespace wl::shell::updater {
// The code is read at the moment of this call, and another system call in between can replace it.
base::Error LastError(std::string_view what) { return WindowsError(what, GetLastError()); }

namespace {

HANDLE AsHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

StagingFile::~StagingFile() {
  // -1 is the value of INVALID_HANDLE_VALUE and marks that no file is open. The handle is closed
  // before the delete because it was opened without sharing, and DeleteFileW would fail while it
  // is held.
  if (handle_ != -1) CloseHandle(AsHandle(handle_));
  if (!path_.empty()) DeleteFileW(Wide(path_).c_str());
}

base::Error StagingFile::Open() {
  // The result is ignored, since usually there is no old file. If one could not be removed,
  // CREATE_NEW below fails on it instead of reusing it.
  DeleteFileW(Wide(path_).c_str());
  // No sharing: nothing else reads or changes the file while it is written.
  HANDLE h = CreateFileW(Wide(path_).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError("create " + path_);
  handle_ = reinterpret_cast<intptr_t>(h);
  return base::Error();
}

base::Error StagingFile::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    // WriteFile takes a 32-bit length, so the bytes go out in pieces of at most 1 MiB: 2.5 MiB
    // takes writes of 1, 1 and 0.5 MiB when each is written in full.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1 << 20)), written = 0;
    if (!WriteFile(AsHandle(handle_), bytes.data(), chunk, &written, nullptr)) return LastError(path_);
    // Advances by what was really written, so a short write is continued from where it stopped.
    bytes.remove_prefix(written);
  }
  return base::Error();
}

base::Error StagingFile::Finish() {
  // Taking the handle out of the member first keeps the destructor from closing it again.
  HANDLE h = AsHandle(std::exchange(handle_, -1));
  bool flushed = FlushFileBuffers(h);
  CloseHandle(h);
  if (!flushed) return LastError("flush " + path_);
  return base::Error();
}

base::Error StagingFile::MoveTo(const std::string& to) {
  // Write-through holds the call back until the move is on the disk. Without MOVEFILE_COPY_ALLOWED
  // a move to another volume fails, so the target is never a partly copied file.
  if (!MoveFileExW(Wide(path_).c_str(), Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return LastError("stage " + to);
  }
  path_.clear();
  return base::Error();
}

// A per-machine install under Program Files is refused here without
// elevation: the probe file cannot be made.
base::Error CanWriteIn(const std::string& folder) {
  // The name is fixed, so CREATE_ALWAYS is needed to get past a probe that an earlier run left.
  // Closing the handle deletes the file.
  std::wstring probe = Wide(base::JoinPath(folder, ".wintrope-launcher.update-probe"));
  HANDLE h = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError("the install folder " + folder + " is not writable");
  CloseHandle(h);
  return base::Error();
}

base::Result<std::string> ProgramPath(const std::string& path) {
  if (!path.empty()) return path;
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  // On success n leaves out the terminating zero, so a path of 40 characters gives 40 and the
  // buffer is cut to that. A path that does not fit gives the buffer's full size, which is why
  // equality counts as failure.
  if (n == 0 || n >= buf.size()) return base::Fail(LastError("find the installed launcher"));
  buf.resize(n);
  return Narrow(buf);
}

base::Error MakeExecutable(const std::string&) { return base::Error(); }

WaitHandle::WaitHandle(int64_t value) : value_(value) {
  // One call does two things: it clears the inherit flag and fails if the value is not an open
  // handle, which is how problem() learns of a bad argument.
  if (!SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<intptr_t>(value_)), HANDLE_FLAG_INHERIT, 0)) {
    problem_ = LastError("take the wait handle").Text();
  }
}

WaitHandle::~WaitHandle() { CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(value_))); }

base::Result<std::string> DefaultStagingFolder() {
  // The wide form keeps user names outside the ANSI code page intact. An unset or empty variable
  // fails, since joining onto it would not give a folder of this user.
  const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
  if (!local || !*local) return base::Fail("the user's local application data folder is unknown");
  return base::JoinPath(base::JoinPath(Narrow(local), "Wintrope Launcher"), "updates");
}

std::string_view RunningPlatform() { return "windows"; }

// Chosen when the program is built, so it tells the build's architecture and not the machine's: an
// amd64 build run under emulation on ARM64 still answers "amd64".
std::string_view RunningArch() {
#if defined(_M_ARM64) || defined(__aarch64__)
  return "arm64";
#else
  return "amd64";
#endif
}

// %LocalAppData% is the user's own; the folder inherits its access list.
base::Error PrivateFolder(const std::string& folder) {
  std::wstring w = Wide(folder);
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    std::string parent = base::DirName(folder);
    // Missing parents are made from the top down, and the recursion stops where a folder is its
    // own parent, as a drive's root is.
    if (parent != folder && GetFileAttributesW(Wide(parent).c_str()) == INVALID_FILE_ATTRIBUTES) {
      if (base::Error err = PrivateFolder(parent)) return err;
    }
    // A folder that appeared since the first look is accepted here, and its attributes are read
    // anew for the check below.
    if (!CreateDirectoryW(w.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return LastError("create " + folder);
    }
    attrs = GetFileAttributesW(w.c_str());
  }
  // A junction or a folder link carries the directory attribute too, so the reparse flag has to be
  // tested separately to refuse it. A failed second read ends here as well.
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY) || (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return base::New(folder + " is not a folder");
  }
  return base::Error();
}

}  // namespace wl::shell::updater
#endif
