// lum_test_sleep <milliseconds>: runs for the time given, then ends with exit code 0 (at
// once for 0). The tests that need a real process of their own that has ended, that ends
// after a while or that runs until they end it start this one, the same program on every
// platform (Windows has no /bin/sleep, and under Wine a Linux program started as a
// Windows one gives no handle to wait on). An argument that is not a count of
// milliseconds ends it with exit code 2.
#include <chrono>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] < '0' || argv[1][0] > '9') return 2;
  char* end = nullptr;
  long long milliseconds = std::strtoll(argv[1], &end, 10);
  if (*end != '\0') return 2;
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  return 0;
}
