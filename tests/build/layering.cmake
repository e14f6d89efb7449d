# The layering check refuses a reach up the layers of each of its rules: configures this
# source tree once per rule with LUM_LAYERING_PROBE adding one link that runs up the layers,
# or one platform file that includes a header of launcher/, and expects the configuration
# to fail with the check's message for it. One build folder serves every configuration, so
# only the first finds the compilers.
#   cmake -DSOURCE=<tree> -DWORK=<empty folder> -P layering.cmake
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${WORK})
# A platform source as it would reach up: it includes a header of the logic.
set(reaching_up ${WORK}/probe/reaches_up.cpp)
file(WRITE ${reaching_up} "#include \"platform/files.h\"\n#include \"launcher/base/hash.h\"\n")

# "<probe>|<the start of the check's message>": a logic library linking libcurl, the
# platform layer linking a logic library, the error vocabulary linking the platform layer,
# the work folder linking the single archive, the single archive linking the set, the
# patches linking the manifest, a platform file including a header of launcher/.
set(probes
  "lum_base PUBLIC CURL::libcurl|layering: lum_base links CURL::libcurl"
  "lum_platform PUBLIC lum_base|layering: lum_platform links lum_base"
  "lum_errors PUBLIC lum_platform|layering: lum_errors links lum_platform"
  "lum_workfolder PUBLIC lum_archive|layering: lum_workfolder links lum_archive"
  "lum_archive PUBLIC lum_rf|layering: lum_archive links lum_rf"
  "lum_patch PUBLIC lum_manifest|layering: lum_patch links lum_manifest"
  "platform/ ${reaching_up}|layering: [^ ]*/reaches_up.cpp has #include \"launcher/base/hash.h\"")

set(failures "")
foreach(entry IN LISTS probes)
  string(FIND "${entry}" "|" bar)
  string(SUBSTRING "${entry}" 0 ${bar} probe)
  math(EXPR bar "${bar} + 1")
  string(SUBSTRING "${entry}" ${bar} -1 expected)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK} -G Ninja
      -DLUM_BUILD_TESTS=OFF -DLUM_BUILD_BENCH=OFF "-DLUM_LAYERING_PROBE=${probe}"
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  # CMake wraps a long message at its spaces.
  string(REGEX REPLACE "[ \n]+" " " flat "${output}")
  if(status EQUAL 0)
    string(APPEND failures "\n${probe}: the configuration succeeded")
  elseif(NOT flat MATCHES "${expected};")
    string(APPEND failures "\n${probe}: failed for another reason:\n${output}")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "layering check:${failures}")
endif()
