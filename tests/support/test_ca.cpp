/*
 * Makes a throwaway certificate authority and a server certificate signed by it, by running the
 * openssl program in a temporary folder. The three commands build on each other's files: authority
 * first, then server key and request, then the signature. A failing command throws out of the
 * constructor.
 */
#include "tests/support/test_ca.h"

#include "tests/support/child_process.h"

namespace lum::test {

// The paths are built from dir_, so it must be declared before them.
TestCA::TestCA()
    : caFile_(dir_ / "ca.pem"), certFile_(dir_ / "server.pem"), keyFile_(dir_ / "server.key") {
  const std::string openssl = findProgram("openssl");
  const std::string caKey = dir_ / "ca.key";
  const std::string request = dir_ / "server.csr";
  const std::string extensions = dir_ / "server.ext";
  // Clients that connect by address check the IP entry here, not the common name.
  writeFile(extensions,
            "basicConstraints=critical,CA:FALSE\n"
            "keyUsage=critical,digitalSignature\n"
            "extendedKeyUsage=serverAuth\n"
            "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  const ChildOptions quiet = ChildOptions::quiet();
  // P-256 keys: made in a millisecond, where RSA keys would slow every test down.
  runCommand({openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
              "-nodes", "-keyout", caKey, "-out", caFile_, "-days", "2", "-subj",
              "/CN=LUM test authority", "-addext", "basicConstraints=critical,CA:TRUE",
              "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
             quiet);
  runCommand({openssl, "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
              "-nodes", "-keyout", keyFile_, "-out", request, "-subj", "/CN=127.0.0.1"},
             quiet);
  // The extensions are passed again at signing, because openssl does not take them from the
  // request by default.
  runCommand({openssl, "x509", "-req", "-in", request, "-CA", caFile_, "-CAkey", caKey,
              "-set_serial", "1", "-out", certFile_, "-days", "2", "-extfile", extensions},
             quiet);
}

}  // namespace lum::test
