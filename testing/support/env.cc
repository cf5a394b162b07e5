/*
 * Changes one environment variable and puts back what the constructor saw.
 */
#include "testing/support/env.h"

#include <stdlib.h>

namespace wl::test {

ScopedEnv::ScopedEnv(std::string name) : name_(std::move(name)) {
  // saved_ copies the text, since a later setenv may invalidate the pointer.
  if (const char* v = ::getenv(name_.c_str())) saved_ = v;
}

// Delegating saves the old value before Set overwrites it.
ScopedEnv::ScopedEnv(std::string name, const std::string& value) : ScopedEnv(std::move(name)) { Set(value); }

ScopedEnv::~ScopedEnv() { Restore(); }

void ScopedEnv::Set(const std::string& value) { ::setenv(name_.c_str(), value.c_str(), 1); }

void ScopedEnv::Restore() {
  if (saved_) {
    ::setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace wl::test
