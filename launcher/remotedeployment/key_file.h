// Saving a server's sign-in key into the user's SSH folder, so that the user
// can reach the server with their own SSH tools. A file is only ever created,
// never replaced: an existing file with other content keeps it and the next
// free name is taken.
//
// Safe from any thread: two saves at once never write into the same file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace wl::remotedeployment {

inline constexpr std::string_view kNoKeyToSaveMessage =
    "Launcher signs in to this server without an SSH key, so there is none to save.";

// What the save needs of a saved server's sign-in.
struct SavedSignIn {
  std::string address;
  std::string method;
  std::string private_key;
};

// s with every run of characters other than A-Z, a-z, 0-9, ".", "_" and "-"
// replaced by one "-".
std::string KeyFileName(std::string_view s);

// "wintrope-" and the address's KeyFileName; an address too long for a file
// name with its candidate suffix (up to "-100") keeps its start, followed by
// "-" and 16 hexadecimal digits of its SHA-256, so that the longest name
// stays within 255 bytes.
std::string KeyFileBaseName(std::string_view address);

// Writes the key of server (nothing: the server is not saved) into
// key_directory as KeyFileBaseName of its address, or the first of "-2" to "-100" after
// it that is free or already holds this key, and returns that path. The
// folder is made (0700) when missing; the file is created 0600.
base::Result<std::string> SaveSshKey(const std::string& key_directory, const std::optional<SavedSignIn>& server);

}  // namespace wl::remotedeployment
