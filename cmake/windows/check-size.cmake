# Fails when a program is larger than LIMIT bytes: every self-update downloads LUM.exe
# whole.  cmake -DPROGRAM=<file> -DLIMIT=<bytes> -P check-size.cmake
file(SIZE "${PROGRAM}" size)
if(size GREATER LIMIT)
  message(FATAL_ERROR "${PROGRAM}: ${size} bytes, more than ${LIMIT}")
endif()
message(STATUS "${PROGRAM}: ${size} bytes (at most ${LIMIT})")
