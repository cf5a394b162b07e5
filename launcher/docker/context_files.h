// The client's own files that choose which engine a bare client command
// reaches: its configuration (the current context) and the contexts'
// metadata (their endpoints). A change to them can change the answer to every
// query without any event of the engine's.
#pragma once

#include <string>
#include <vector>

#include "launcher/docker/environ.h"

namespace wl::docker {

// The client's configuration folder as the client finds it: DOCKER_CONFIG of
// env's environment when set, else <home>/.docker; "" when neither is known.
std::string ClientConfigFolder(const Environ& env = {});

// A text that changes whenever config.json or a context's meta.json under
// folder is written, replaced, added or removed: their identities, sizes and
// change times. Only stat and directory reads, no file contents. Equal texts
// mean nothing was seen to change; a file that cannot be examined has a mark
// of its own, so a later success differs too.
std::string ContextFilesFingerprint(const std::string& folder);

// The same for any files: each one's identity, size and times, or the
// reason it cannot be examined.
std::string FilesFingerprint(const std::vector<std::string>& paths);

// The same for the socket of a "unix://" endpoint (its identity and change
// time: an engine that starts makes it anew); "" for any other endpoint,
// which has no file to watch here.
std::string EndpointFingerprint(const std::string& endpoint);

}  // namespace wl::docker
