// The system's file calls, written down as they are made, with chosen calls
// made to fail: a test sees the order in which a staged file reaches the disk
// and what a failure at each step leaves behind.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/staged_file.h"

namespace wl::test {

class TracedFileCalls final : public base::FileCalls {
 public:
  // The next call of step ("create", "write", "sync", "close", "rename",
  // "remove", "sync folder") fails with err instead of being made.
  void FailNext(std::string step, int err) { failures_[std::move(step)] = err; }

  // "<step> <name>" for each call made, failed ones included, with the base
  // name of the file ("rename" names both; "sync folder" the folder in full).
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const Call& c : calls_) out.push_back(c.step + " " + c.what);
    return out;
  }
  // The steps alone, in order.
  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    for (const Call& c : calls_) out.push_back(c.step);
    return out;
  }

  int Create(const std::string& path, base::Fd* fd) override {
    if (int err = Note("create", Name(path))) return err;
    int err = real_.Create(path, fd);
    if (err == 0) names_[fd->Get()] = Name(path);
    return err;
  }
  int Write(const base::Fd& fd, std::string_view bytes) override {
    if (int err = Note("write", names_[fd.Get()])) return err;
    return real_.Write(fd, bytes);
  }
  int Sync(const base::Fd& fd) override {
    if (int err = Note("sync", names_[fd.Get()])) return err;
    return real_.Sync(fd);
  }
  int Close(base::Fd& fd) override {
    std::string name = names_[fd.Get()];
    names_.erase(fd.Get());
    if (int err = Note("close", name)) {
      fd.Reset();  // as Linux does: the descriptor is gone even when close fails
      return err;
    }
    return real_.Close(fd);
  }
  int Rename(const std::string& from, const std::string& to) override {
    if (int err = Note("rename", Name(from) + " " + Name(to))) return err;
    return real_.Rename(from, to);
  }
  int Remove(const std::string& path) override {
    if (int err = Note("remove", Name(path))) return err;
    return real_.Remove(path);
  }
  int SyncFolder(const std::string& folder) override {
    if (int err = Note("sync folder", folder)) return err;
    return real_.SyncFolder(folder);
  }

 private:
  static std::string Name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

  // Records the call; the errno it is to fail with, or 0.
  int Note(const std::string& step, const std::string& what) {
    calls_.push_back({step, what});
    auto it = failures_.find(step);
    if (it == failures_.end()) return 0;
    int err = it->second;
    failures_.erase(it);
    return err;
  }

  base::FileCalls& real_ = base::SystemFileCalls();
  std::map<std::string, int> failures_;
  struct Call {
    std::string step;
    std::string what;
  };
  std::map<int, std::string> names_;  // descriptor -> file name
  std::vector<Call> calls_;
};

}  // namespace wl::test
