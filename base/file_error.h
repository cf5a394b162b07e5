// An error on one of the program's own files, marked with the file's path
// for whoever must tell the user which file to act on (the start-up
// dialog). The text stays the cause's own, and the cause is found through it.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/errors.h"

namespace wl::base {

class FileError final : public ErrorNode {
 public:
  FileError(Error cause, std::string path) : cause_(std::move(cause)), path_(std::move(path)) {}
  std::string Text() const override { return cause_.Text(); }
  Error Cause() const override { return cause_; }
  const std::string& path() const { return path_; }

 private:
  Error cause_;
  std::string path_;
};

// cause, marked as an error on the file at path; no error stays none.
inline Error InFile(const Error& cause, std::string path) {
  if (!cause) return cause;
  return Error(std::make_shared<const FileError>(cause, std::move(path)));
}

}  // namespace wl::base
