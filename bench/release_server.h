// The release server of the benchmarks that run the real `lum`: nginx over HTTPS with a
// test CA, serving the folder `server` of a scratch folder that also holds the run's log.
#pragma once

#include <filesystem>
#include <string>

#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace lum::bench {

inline std::string madeFolder(const std::string& path) {
  std::filesystem::create_directories(path);
  return path;
}

// Taken apart where it is used: auto& [ca, work, root, nginx, log] = server;
struct ReleaseServer {
  test::TestCA CA;
  test::TempDir Work;
  std::string Root = madeFolder(Work / "server");
  test::NginxServer Nginx{CA, Root};
  std::string Log = Work / "lum.log";
};

}  // namespace lum::bench
