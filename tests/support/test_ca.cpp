#include "tests/support/test_ca.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace lum::test {
namespace {

// One DER element: where its content starts and how long it is.
struct DerElement {
  size_t Content = 0;
  size_t Length = 0;
};

DerElement readDer(const std::vector<uint8_t>& der, size_t at) {
  auto need = [&](size_t end) {
    if (end > der.size()) throw std::runtime_error("truncated certificate");
  };
  need(at + 2);
  size_t length = der[at + 1];
  size_t content = at + 2;
  if (length & 0x80) {
    const size_t octets = length & 0x7f;
    need(content + octets);
    length = 0;
    for (size_t i = 0; i < octets; ++i) length = (length << 8) | der[content + i];
    content += octets;
  }
  need(content + length);
  return {content, length};
}

// Wine's certificate check joins an ECDSA signature's r and s without padding either to the
// curve's 32 bytes, so a signature where one of them happens to be shorter (about one in
// 128) counts as not valid there and a Windows program under Wine rejects the server.
// Such a signature is valid DER; the tests only avoid it.
bool signatureIsFullLength(const std::string& pemFile, const std::string& openssl,
                           const std::string& derFile) {
  runCommand({openssl, "x509", "-in", serverPath(pemFile), "-outform", "DER", "-out",
              serverPath(derFile)},
             ChildOptions::quiet());
  const std::string bytes = readFile(derFile);
  const std::vector<uint8_t> der(bytes.begin(), bytes.end());
  const DerElement certificate = readDer(der, 0);
  const DerElement signedPart = readDer(der, certificate.Content);
  const DerElement algorithm = readDer(der, signedPart.Content + signedPart.Length);
  const DerElement bits = readDer(der, algorithm.Content + algorithm.Length);
  const DerElement value = readDer(der, bits.Content + 1);  // after the unused-bits octet
  size_t at = value.Content;
  for (int i = 0; i < 2; ++i) {
    const DerElement integer = readDer(der, at);
    const bool padded = integer.Length > 0 && der[integer.Content] == 0;
    if (integer.Length - (padded ? 1 : 0) != 32) return false;
    at = integer.Content + integer.Length;
  }
  return true;
}

// Runs `sign` until the certificate it writes has a signature every client reads.
template <typename Sign>
void signUntilFullLength(const std::string& pemFile, const std::string& openssl,
                         const std::string& derFile, Sign sign) {
  for (int attempt = 0; attempt < 32; ++attempt) {
    sign();
    if (signatureIsFullLength(pemFile, openssl, derFile)) return;
  }
  throw std::runtime_error("openssl made no full-length signature for " + pemFile);
}

}  // namespace

TestCA::TestCA()
    : caFile_(dir_ / "ca.pem"), certFile_(dir_ / "server.pem"), keyFile_(dir_ / "server.key") {
  const std::string openssl = findProgram("openssl");
  // openssl's arguments as it sees them; the files are read here by their own paths.
  const std::string caKey = serverPath(dir_ / "ca.key");
  const std::string request = serverPath(dir_ / "server.csr");
  const std::string extensions = dir_ / "server.ext";
  const std::string der = dir_ / "signed.der";
  const std::string caFile = serverPath(caFile_), certFile = serverPath(certFile_),
                    keyFile = serverPath(keyFile_);
  writeFile(extensions,
            "basicConstraints=critical,CA:FALSE\n"
            "keyUsage=critical,digitalSignature\n"
            "extendedKeyUsage=serverAuth\n"
            "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  const ChildOptions quiet = ChildOptions::quiet();
  // P-256 keys: made in a millisecond, where RSA keys would slow every test down.
  signUntilFullLength(caFile_, openssl, der, [&] {
    runCommand({openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                "-nodes", "-keyout", caKey, "-out", caFile, "-days", "2", "-subj",
                "/CN=LUM test authority", "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
               quiet);
  });
  runCommand({openssl, "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
              "-nodes", "-keyout", keyFile, "-out", request, "-subj", "/CN=127.0.0.1"},
             quiet);
  signUntilFullLength(certFile_, openssl, der, [&] {
    runCommand({openssl, "x509", "-req", "-in", request, "-CA", caFile, "-CAkey", caKey,
                "-set_serial", "1", "-out", certFile, "-days", "2", "-extfile",
                serverPath(extensions)},
               quiet);
  });
}

}  // namespace lum::test
