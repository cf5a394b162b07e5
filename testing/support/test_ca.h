// A certificate authority made for one test run, and a server certificate it
// signed for 127.0.0.1 and localhost. Nothing is trusted by the system, so a
// client reaches a server that uses them only when it is given ca_file().
// A second certificate from the same CA names another host only: a client
// that checks host names refuses it on either loopback name.
//
// The files live in a private temporary folder that is removed with the
// object. Immutable after Create; safe to share between threads.
#pragma once

#include <memory>
#include <string>

#include "base/errors.h"
#include "testing/support/temp_dir.h"

namespace wl::test {

class TestCa {
 public:
  static base::Result<std::unique_ptr<TestCa>> Create();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // The CA certificate (PEM): what a client trusts.
  const std::string& ca_file() const { return ca_file_; }
  // The server's certificate and private key (PEM).
  const std::string& cert_file() const { return cert_file_; }
  const std::string& key_file() const { return key_file_; }
  // The certificate for kOtherName alone, and its private key (PEM).
  const std::string& other_name_cert_file() const { return other_name_cert_file_; }
  const std::string& other_name_key_file() const { return other_name_key_file_; }
  static constexpr char kOtherName[] = "elsewhere.invalid";
  // The folder holding the files; tests may put files of their own there.
  const std::string& dir() const { return dir_.path(); }

 private:
  TestCa() = default;
  TempDir dir_;
  std::string ca_file_, cert_file_, key_file_, other_name_cert_file_, other_name_key_file_;
};

}  // namespace wl::test
