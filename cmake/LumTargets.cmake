# Common settings for every target of the project.
function(lum_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  # GCC 12 at -O2/-O3 reports -Wrestrict for plain std::string concatenation (GCC bug 105651).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
  if(LUM_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  get_target_property(type ${target} TYPE)
  # A release program ships without debug sections (the libraries' own among them): every
  # self-update downloads it whole.
  if(type STREQUAL "EXECUTABLE")
    target_link_options(${target} PRIVATE $<$<CONFIG:Release>:-s>)
  endif()
  get_target_property(resources ${target} LUM_WINDOWS_RESOURCES)
  if(WIN32 AND type STREQUAL "EXECUTABLE" AND NOT resources)
    lum_windows_resources(${target} "${target}")
  endif()
endfunction()

# The file name of a program, the same on every platform ("LUM.exe", "lum"): on Windows
# the build adds ".exe" to names that do not end in it already.
function(lum_program_name target name)
  if(WIN32 AND name MATCHES "\\.exe$")
    string(REGEX REPLACE "\\.exe$" "" name "${name}")
  endif()
  set_target_properties(${target} PROPERTIES OUTPUT_NAME "${name}")
endfunction()

# Windows: the application manifest (UTF-8 code page, per-monitor DPI awareness, long
# paths, no elevation) and the version resource, with `description` as the file's
# description. lum_target_defaults gives every program these; a call with another
# description replaces them.
function(lum_windows_resources target description)
  set(LUM_RC_DESCRIPTION "${description}")
  get_target_property(output ${target} OUTPUT_NAME)
  if(NOT output)
    set(output ${target})
  endif()
  set(LUM_RC_FILE_NAME "${output}.exe")
  string(REPLACE "." "," LUM_VERSION_QUAD "${LUM_VERSION}.0")
  set(LUM_VERSION_QUAD_DOTS "${LUM_VERSION}.0")
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/windows-resources)
  set(LUM_RC_MANIFEST ${dir}/${target}.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/program.manifest ${LUM_RC_MANIFEST} @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/program.rc.in ${dir}/${target}.rc @ONLY)
  get_target_property(sources ${target} SOURCES)
  if(NOT "${dir}/${target}.rc" IN_LIST sources)
    target_sources(${target} PRIVATE ${dir}/${target}.rc)
  endif()
  set_target_properties(${target} PROPERTIES LUM_WINDOWS_RESOURCES ON)
endfunction()

# A logic library: one per subsystem folder under launcher/.
set_property(GLOBAL PROPERTY LUM_LOGIC_TARGETS "")
function(lum_logic_library target)
  add_library(${target} ${ARGN})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  lum_target_defaults(${target})
  set_property(GLOBAL APPEND PROPERTY LUM_LOGIC_TARGETS ${target})
endfunction()

# Every library `target` links, directly or through another target (each once, so that
# a cycle ends the walk).
function(_lum_collect_links target out)
  set(all "")
  set(pending ${target})
  set(seen ${target})
  while(pending)
    list(POP_FRONT pending t)
    get_target_property(links ${t} LINK_LIBRARIES)
    if(NOT links)
      continue()
    endif()
    foreach(l IN LISTS links)
      if(l IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${l})
      list(APPEND all ${l})
      if(TARGET ${l})
        get_target_property(type ${l} TYPE)
        if(NOT type STREQUAL "INTERFACE_LIBRARY")
          list(APPEND pending ${l})
        endif()
      endif()
    endforeach()
  endwhile()
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# The targets declared in `dir` and its subfolders.
function(_lum_targets_below dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _lum_targets_below(${sub} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Fails the configuration when a target of `targets` links, directly or through another
# target, a library of `forbidden` or one whose name matches `pattern` ("" for none).
function(_lum_forbid_links targets forbidden pattern why)
  foreach(t IN LISTS targets)
    _lum_collect_links(${t} links)
    foreach(l IN LISTS links)
      if(l IN_LIST forbidden OR (pattern AND l MATCHES "${pattern}"))
        message(FATAL_ERROR "layering: ${t} links ${l}; ${why}")
      endif()
    endforeach()
  endforeach()
endfunction()

# Fails the configuration when a source or header below `dir`, or a file of `extra`,
# includes a header whose path starts with `prefix`: a header-only reach up the layers
# links nothing, so the link rules cannot see it.
function(_lum_forbid_includes dir extra prefix why)
  file(GLOB_RECURSE files ${dir}/*.h ${dir}/*.c ${dir}/*.cpp)
  foreach(f IN LISTS files extra)
    file(STRINGS ${f} hits REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]${prefix}")
    if(hits)
      list(GET hits 0 hit)
      file(RELATIVE_PATH shown ${PROJECT_SOURCE_DIR} ${f})
      message(FATAL_ERROR "layering: ${shown} has ${hit}; ${why}")
    endif()
  endforeach()
endfunction()

# Fails the configuration when a target reaches a layer above its own: a logic library
# libcurl or SDL (only platform/ may link them), a platform target a logic library or a
# platform file a header of launcher/, the error vocabulary (errors/) anything of the
# project, the work folder (workfolder/) a logic library other than base/ and manifest/,
# the patches (patch/) a logic library other than base/, or the single archive (archive/)
# the archive set (rf/).
#
# LUM_LAYERING_PROBE, for the check's own test, so that a configuration shows the check
# refusing a reach up the layers: "<target> PUBLIC <library>" adds that link first;
# "platform/ <file>" counts that file among the platform layer's sources.
function(lum_check_layering)
  set(platform_probe "")
  if(LUM_LAYERING_PROBE)
    separate_arguments(probe UNIX_COMMAND "${LUM_LAYERING_PROBE}")
    list(GET probe 0 first)
    if(first STREQUAL "platform/")
      list(GET probe 1 platform_probe)
    else()
      target_link_libraries(${probe})
    endif()
  endif()
  get_property(logic GLOBAL PROPERTY LUM_LOGIC_TARGETS)
  _lum_targets_below(${PROJECT_SOURCE_DIR}/platform platform)
  _lum_targets_below(${PROJECT_SOURCE_DIR}/errors vocabulary)
  _lum_targets_below(${PROJECT_SOURCE_DIR}/launcher/workfolder workfolder)
  _lum_targets_below(${PROJECT_SOURCE_DIR}/launcher/archive archive)
  _lum_targets_below(${PROJECT_SOURCE_DIR}/launcher/rf set)
  _lum_targets_below(${PROJECT_SOURCE_DIR}/launcher/patch patch)
  set(above_patch ${logic})
  list(REMOVE_ITEM above_patch lum_base ${patch})
  set(below_workfolder lum_base lum_manifest)
  set(above_workfolder ${logic})
  list(REMOVE_ITEM above_workfolder ${below_workfolder} ${workfolder})
  _lum_forbid_links("${logic}" "" "curl|CURL|SDL|sdl" "only platform/ may link it")
  _lum_forbid_links("${platform}" "${logic}" "" "platform/ needs nothing of launcher/")
  _lum_forbid_includes(${PROJECT_SOURCE_DIR}/platform "${platform_probe}" "launcher/"
    "platform/ needs nothing of launcher/")
  _lum_forbid_links("${vocabulary}" "${logic};${platform}" ""
    "errors/ depends on no other layer")
  _lum_forbid_links("${workfolder}" "${above_workfolder}" ""
    "the work folder sits below everything but base/ and manifest/")
  _lum_forbid_links("${archive}" "${set}" "" "the single archive needs nothing of the set")
  _lum_forbid_links("${patch}" "${above_patch}" "" "the patches sit below everything but base/")
endfunction()
