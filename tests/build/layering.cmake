# The layering check refuses a bad link of each of its rules: configures this source tree
# once per rule with LUM_LAYERING_PROBE adding one link that runs up the layers, and
# expects the configuration to fail with the check's message for that link. One build
# folder serves every configuration, so only the first finds the compilers.
#   cmake -DSOURCE=<tree> -DWORK=<empty folder> -P layering.cmake
cmake_minimum_required(VERSION 3.25)

# "<target> <library>": a logic library linking libcurl, the platform layer linking a
# logic library, the error vocabulary linking the platform layer, the work folder linking
# the single archive, the single archive linking the set.
set(probes
  "lum_base CURL::libcurl"
  "lum_platform lum_base"
  "lum_errors lum_platform"
  "lum_workfolder lum_archive"
  "lum_archive lum_rf")

file(REMOVE_RECURSE ${WORK})
set(failures "")
foreach(probe IN LISTS probes)
  separate_arguments(link UNIX_COMMAND "${probe}")
  list(GET link 0 target)
  list(GET link 1 library)
  # The link as the project's own CMake files write it.
  set(probe "${target} PUBLIC ${library}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK} -G Ninja
      -DLUM_BUILD_TESTS=OFF -DLUM_BUILD_BENCH=OFF "-DLUM_LAYERING_PROBE=${probe}"
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(status EQUAL 0)
    string(APPEND failures "\n${target} -> ${library}: the configuration succeeded")
  elseif(NOT output MATCHES "layering: ${target} links ${library};")
    string(APPEND failures "\n${target} -> ${library}: failed for another reason:\n${output}")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "layering check:${failures}")
endif()
