// A certificate authority made by openssl when the test runs, with one server certificate
// for 127.0.0.1 and localhost signed by it. Two instances are two unrelated authorities:
// a server with the second's certificate is untrusted by a client that trusts the first.
// The files live in a temporary folder removed with the object.
#pragma once

#include <string>

#include "tests/support/temp_dir.h"

namespace lum::test {

class TestCA {
 public:
  TestCA();

  const std::string& caFile() const { return caFile_; }          // PEM, the authority
  const std::string& certFile() const { return certFile_; }      // PEM, the server
  const std::string& keyFile() const { return keyFile_; }        // PEM, the server's key

 private:
  TempDir dir_;
  std::string caFile_;
  std::string certFile_;
  std::string keyFile_;
};

}  // namespace lum::test
