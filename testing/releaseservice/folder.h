// The demo release service's answers: a folder laid out like the service's
// paths. /api/headless/v1/updates/stable.json is the file of that path under
// the folder; release notes at /api/headless/v1/changelog/1.2.0 are the file
// 1.2.0.md beside it (or a file of exactly that name). Test-only.
#pragma once

#include <string>
#include <string_view>

namespace wl::releaseservice {

struct Answer {
  int status = 200;
  std::string content_type;
  std::string body;
};

// The answer to a GET of path (decoded, without query). A path with a segment
// that is empty, "." or "..", or has a character outside [0-9A-Za-z._+-], is
// not found: nothing outside the folder is ever read.
Answer ServeFolder(const std::string& root, std::string_view path);

}  // namespace wl::releaseservice
