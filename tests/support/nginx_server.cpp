#include "tests/support/nginx_server.h"

#include <set>
#include <sstream>
#include <stdexcept>

namespace lum::test {

namespace {

// As root, nginx hands its worker to "nobody", who could not read the test's folders;
// keep the test's own user instead. As anyone else the directive is not needed.
std::string userDirective() {
  const std::string account = serversRootAccount();
  return account.empty() ? "" : "user " + account + ";\n";
}

// `prefix` and `root` as nginx sees them (serverPath).
std::string configuration(const std::string& prefix, int port, const TestCA& ca,
                          const std::string& root, const NginxOptions& options) {
  return userDirective() +
         "daemon off;\n"
         "master_process off;\n"
         "pid " + prefix + "/nginx.pid;\n"
         "error_log stderr warn;\n"
         "events { worker_connections 64; }\n"
         "http {\n"
         "  log_format lum '$request $status $server_protocol gzip=$gzip_ratio sent=$body_bytes_sent connection=$connection';\n"
         "  access_log " + prefix + "/access.log lum;\n"
         "  client_body_temp_path " + prefix + "/body;\n"
         "  proxy_temp_path " + prefix + "/proxy;\n"
         "  fastcgi_temp_path " + prefix + "/fastcgi;\n"
         "  uwsgi_temp_path " + prefix + "/uwsgi;\n"
         "  scgi_temp_path " + prefix + "/scgi;\n"
         "  types { application/json json; text/plain txt; application/octet-stream bin; }\n"
         "  default_type application/octet-stream;\n"
         "  sendfile on;\n"
         "  keepalive_timeout 75s;\n"
         "  gzip on;\n"
         "  gzip_types application/json text/plain;\n"
         "  gzip_min_length 64;\n"
         "  server {\n"
         "    listen 127.0.0.1:" + std::to_string(port) + " ssl" +
         (options.HTTP2 ? " http2" : "") + ";\n"
         "    ssl_certificate " + serverPath(ca.certFile()) + ";\n"
         "    ssl_certificate_key " + serverPath(ca.keyFile()) + ";\n"
         "    root " + root + ";\n" +
         options.ServerConfig +
         "  }\n"
         "}\n";
}

}  // namespace

NginxServer::NginxServer(const TestCA& ca, std::string root, const NginxOptions& options) {
  const std::string nginx = findProgram("nginx");
  // The port is chosen before nginx binds it; should another process take it in between,
  // nginx ends at once and the next try takes another.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = freeLoopbackPort();
    const std::string config = prefix_ / "nginx.conf";
    const std::string prefix = serverPath(prefix_.path());
    writeFile(config, configuration(prefix, port_, ca, serverPath(root), options));
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{nginx, "-p", prefix, "-c", serverPath(config), "-e", "stderr"});
    if (waitForPort(port_, *process_)) return;
    process_.reset();
  }
  throw std::runtime_error("nginx did not start");
}

NginxServer::~NginxServer() = default;

std::string NginxServer::baseURL() const {
  return "https://" + loopbackHost() + ":" + std::to_string(port_) + "/";
}

std::string NginxServer::accessLog() const {
  try {
    return readFile(prefix_ / "access.log");
  } catch (const std::exception&) {
    return "";
  }
}

size_t NginxServer::connectionsLogged() const {
  std::istringstream lines(accessLog());
  std::set<std::string> seen;
  std::string line;
  while (std::getline(lines, line)) {
    size_t at = line.rfind(" connection=");
    if (at != std::string::npos) seen.insert(line.substr(at));
  }
  return seen.size();
}

}  // namespace lum::test
