/*
 * Turns a request path into an answer read from a folder. ServeFolder checks the path's text first
 * and touches the file system only when every segment passes, then picks the file, its content
 * type and the status.
 */
#include "testing/releaseservice/folder.h"

#include <sys/stat.h>

#include "base/files.h"
#include "base/text.h"

namespace wl::releaseservice {
namespace {

bool IsSafeSegment(std::string_view s) {
  // "." and ".." must be refused by name, since the dot itself is allowed below for names such as
  // 1.2.0.
  if (s.empty() || s == "." || s == "..") return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '_' ||
              c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool IsSafePath(std::string_view path) {
  if (!base::HasPrefix(path, "/")) return false;
  path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    // At the last segment slash is npos and substr takes the rest. "/a//b", "/a/" and "/" each
    // give an empty segment and fail.
    if (!IsSafeSegment(path.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

bool IsRegularFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string TypeOf(std::string_view name) {
  if (base::HasSuffix(name, ".json")) return "application/json";
  if (base::HasSuffix(name, ".md")) return "text/markdown; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace

Answer ServeFolder(const std::string& root, std::string_view path) {
  Answer not_found{404, "text/plain", "not found\n"};
  if (!IsSafePath(path)) return not_found;
  std::string file = root + std::string(path);
  // An exact name wins over the one with ".md". A folder is not a regular file, so it is tried
  // with ".md" as well and otherwise answered with 404.
  if (!IsRegularFile(file)) file += ".md";
  if (!IsRegularFile(file)) return not_found;
  auto body = base::ReadFile(file);
  if (!body) return Answer{500, "text/plain", body.error().Text() + "\n"};
  return Answer{200, TypeOf(file), std::move(*body)};
}

}  // namespace wl::releaseservice
