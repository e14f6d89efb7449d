# The libraries of both builds under one set of target names, so that every
# CMakeLists.txt links the same names whatever the platform:
#   fmt::fmt, simdjson::simdjson, PkgConfig::LIBDEFLATE, PkgConfig::ZSTD, PkgConfig::SPNG,
#   CURL::libcurl, GTest::gtest, GTest::gmock, GTest::gtest_main, Threads::Threads, and
#   lum_sha256_backend (what SHA-256 and the random source stand on).
# Linux takes Debian's packages (and SDL2 for the window); the Windows build compiles the
# libraries in third_party/ and uses the system's own facilities (BCrypt, Schannel).
find_package(Threads REQUIRED)
add_library(lum_sha256_backend INTERFACE)
if(WIN32)
  add_subdirectory(${PROJECT_SOURCE_DIR}/third_party ${CMAKE_BINARY_DIR}/third_party)
  target_link_libraries(lum_sha256_backend INTERFACE bcrypt)
else()
  find_package(PkgConfig REQUIRED)
  find_package(fmt REQUIRED)
  find_package(simdjson REQUIRED)
  find_package(OpenSSL REQUIRED COMPONENTS SSL Crypto)
  find_package(CURL REQUIRED)
  pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
  pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
  pkg_check_modules(SPNG REQUIRED IMPORTED_TARGET spng)
  pkg_check_modules(LUM_SDL REQUIRED IMPORTED_TARGET sdl2 SDL2_ttf)
  pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2)
  if(LUM_BUILD_TESTS)
    find_package(GTest REQUIRED)
  endif()
  target_link_libraries(lum_sha256_backend INTERFACE OpenSSL::Crypto)
endif()
