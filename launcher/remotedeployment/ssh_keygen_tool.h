// The user's own key tool, ssh-keygen, run by the key tests to check the
// launcher's keys against it and to make keys of every kind it reads.
#pragma once

#include <string>
#include <vector>

namespace wl::remotedeployment {

struct KeygenRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs ssh-keygen with args. It has no terminal to ask on, so a passphrase it
// wants and was not given fails the run.
KeygenRun RunKeygen(std::vector<std::string> args);

// The first word of ssh-keygen -l: "SHA256:..." of the key in file, or
// ssh-keygen's complaint prefixed with "ssh-keygen: ".
std::string KeygenFingerprint(const std::string& file);

}  // namespace wl::remotedeployment
