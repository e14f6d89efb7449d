# Build settings compiled into the launcher. A release build trusts only the system
# certificate store; the test configuration may also trust LUM_TEST_CA_FILE and take
# the base URL from the environment variable LUM_TEST_BASE_URL.
set(LUM_VERSION "1.0.13" CACHE STRING "Launcher version")
set(LUM_BASE_URL "https://patch.lumenfall.de/lumenfall/" CACHE STRING
    "Update server base URL (HTTPS, path ending in /lumenfall/)")
set(LUM_CREDIT_LINE "Lumenfall – ein Spiel von Brightwater" CACHE STRING "Footer credit line")
set(LUM_WEB_ADDRESS "www.lumenfall.de" CACHE STRING "Footer web address")

if(NOT LUM_BASE_URL MATCHES "^https://[^/]+(/.*)?/lumenfall/$")
  message(FATAL_ERROR "LUM_BASE_URL must be an HTTPS URL whose path ends in /lumenfall/: ${LUM_BASE_URL}")
endif()

# The publisher's Ed25519 public keys (64 hex digits each, as `lum keygen` prints them),
# separated by ";". A release signed by any of them is accepted; with none, releases are
# not checked at all. Several keys let a publisher rotate (docs/signing.md).
set(LUM_RELEASE_KEYS "" CACHE STRING
    "Ed25519 public keys of the publisher, 64 hex digits each, separated by ;")
foreach(key IN LISTS LUM_RELEASE_KEYS)
  if(NOT key MATCHES "^[0-9a-fA-F]+$")
    message(FATAL_ERROR "LUM_RELEASE_KEYS: not a key of 64 hex digits: ${key}")
  endif()
  string(LENGTH "${key}" key_length)
  if(NOT key_length EQUAL 64)
    message(FATAL_ERROR "LUM_RELEASE_KEYS: not a key of 64 hex digits: ${key}")
  endif()
endforeach()
