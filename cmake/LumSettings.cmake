# Build settings compiled into the launcher. A release build trusts only the system
# certificate store; the test configuration may also trust LUM_TEST_CA_FILE and take
# the base URL from the environment variable LUM_TEST_BASE_URL.
#
# The version, the names and the copyright line that a publisher sets (-DLUM_VERSION=...)
# reach the build report, the footer, the User-Agent, the version resource of every
# Windows program and the package names. project() sets a normal variable LUM_VERSION
# (empty without a VERSION) that would hide the cache entry, so it is dropped first.
unset(LUM_VERSION)
set(LUM_VERSION "1.0.13" CACHE STRING "Launcher version: three numbers, such as 1.0.13")
set(LUM_PRODUCT_NAME "Lumenfall" CACHE STRING "Product name of the version resource")
set(LUM_COMPANY_NAME "Brightwater" CACHE STRING
    "Publisher: the version resource's company and the setup's publisher")
set(LUM_COPYRIGHT "© 2027 Brightwater" CACHE STRING "Copyright line of the version resource")
# One URL, or several separated by ";": the manifest is asked for below the first, and below
# the next when a server fails (docs/mirrors.md).
set(LUM_BASE_URL "https://patch.lumenfall.de/lumenfall/" CACHE STRING
    "Update server base URLs, in order, separated by ; (HTTPS, path ending in /lumenfall/)")
set(LUM_CREDIT_LINE "Lumenfall – ein Spiel von Brightwater" CACHE STRING "Footer credit line")
set(LUM_WEB_ADDRESS "www.lumenfall.de" CACHE STRING "Footer web address")

# The version resource holds four 16-bit numbers, the last one 0.
if(NOT LUM_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$"
   OR CMAKE_MATCH_1 GREATER 65535 OR CMAKE_MATCH_2 GREATER 65535 OR CMAKE_MATCH_3 GREATER 65535)
  message(FATAL_ERROR "LUM_VERSION must be three numbers up to 65535, such as 1.0.13: ${LUM_VERSION}")
endif()
# These texts go into C++ and resource string literals as they stand.
foreach(setting LUM_PRODUCT_NAME LUM_COMPANY_NAME LUM_COPYRIGHT LUM_CREDIT_LINE LUM_WEB_ADDRESS)
  if("${${setting}}" MATCHES "[\"\\\\\n\r]")
    message(FATAL_ERROR "${setting} must not contain quotes, backslashes or line ends: ${${setting}}")
  endif()
endforeach()

if(LUM_BASE_URL STREQUAL "")
  message(FATAL_ERROR "LUM_BASE_URL must name at least one HTTPS URL")
endif()
# A base URL with credentials would carry them in every request and in the binary.
foreach(url IN LISTS LUM_BASE_URL)
  if(NOT url MATCHES "^https://[^/@]+(/[^?#@ \\]*)?/lumenfall/$")
    message(FATAL_ERROR "LUM_BASE_URL: each URL must be HTTPS without credentials, its path "
                        "ending in /lumenfall/: ${url}")
  endif()
endforeach()

# The publisher's Ed25519 public keys (64 hex digits each, as `lum keygen` prints them),
# separated by ";". A release signed by any of them is accepted; with none, releases are
# not checked at all. Several keys let a publisher rotate (docs/signing.md).
set(LUM_RELEASE_KEYS "" CACHE STRING
    "Ed25519 public keys of the publisher, 64 hex digits each, separated by ;")
# A refused value is never echoed: it may be a private key pasted by mistake, and configure
# output lands in build logs. Such a value is also dropped from the cache, so that it is not
# kept in CMakeCache.txt.
foreach(key IN LISTS LUM_RELEASE_KEYS)
  string(LENGTH "${key}" key_length)
  if(key MATCHES "lum-ed25519-private-key")
    unset(LUM_RELEASE_KEYS CACHE)
    message(FATAL_ERROR "LUM_RELEASE_KEYS: this is a private key (a file of lum keygen), not "
                        "the public key lum keygen printed; it was not kept and is not shown")
  endif()
  if(NOT key MATCHES "^[0-9a-fA-F]+$" OR NOT key_length EQUAL 64)
    unset(LUM_RELEASE_KEYS CACHE)
    message(FATAL_ERROR "LUM_RELEASE_KEYS: a key of ${key_length} characters; "
                        "expected are 64 hex digits, as lum keygen prints them")
  endif()
endforeach()
