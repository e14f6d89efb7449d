# A publisher's build settings reach the programs: configures this source tree for Windows
# with another version, names and copyright line, then checks the settings header that the
# build report, the footer and the User-Agent are compiled from, and compiles the version
# resources of LUM.exe and lum.exe with the resource compiler and finds every setting in
# them (UTF-16, as Windows reads them). A configure and two resource compiles, no build.
#   cmake -DSOURCE=<tree> -DWORK=<empty folder> -DTOOLCHAIN=<mingw-w64.cmake> -DWINDRES=<windres>
#         -P publisher_settings.cmake
cmake_minimum_required(VERSION 3.25)

set(version 2.7.1)
set(product "Lumenfall Gold")
set(company "Jörg Müller Spiele")
set(copyright "© 2031 Jörg Müller Spiele")
set(credit "Lumenfall – ein Spiel von Jörg Müller")
set(web "www.example.org")

file(REMOVE_RECURSE ${WORK})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK} -G Ninja
    -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DCMAKE_BUILD_TYPE=Release
    -DLUM_BUILD_TESTS=OFF -DLUM_BUILD_BENCH=OFF
    -DLUM_VERSION=${version} -DLUM_PRODUCT_NAME=${product} -DLUM_COMPANY_NAME=${company}
    -DLUM_COPYRIGHT=${copyright} -DLUM_CREDIT_LINE=${credit} -DLUM_WEB_ADDRESS=${web}
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "configure failed:\n${output}")
endif()

set(failures "")
file(READ ${WORK}/generated/launcher/base/build_settings.h header)
foreach(line
    "kLauncherVersion = \"${version}\";"
    "kCreditLine = \"${credit}\";"
    "kWebAddress = \"${web}\";")
  string(FIND "${header}" "${line}" at)
  if(at EQUAL -1)
    string(APPEND failures "build_settings.h lacks ${line}\n")
  endif()
endforeach()

# Each value in UTF-16LE hex, as the compiled resource holds it.
function(utf16_hex text out)
  file(WRITE ${WORK}/text.txt "${text}")
  execute_process(COMMAND iconv -f UTF-8 -t UTF-16LE ${WORK}/text.txt
    OUTPUT_FILE ${WORK}/text.utf16 RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "iconv failed")
  endif()
  file(READ ${WORK}/text.utf16 hex HEX)
  set(${out} ${hex} PARENT_SCOPE)
endfunction()

foreach(rc launcher/app/windows-resources/lum_launcher.rc tools/lum/windows-resources/lum.rc)
  execute_process(COMMAND ${WINDRES} --input-format=rc --output-format=res
      -I ${SOURCE} ${WORK}/${rc} ${WORK}/version.res
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${WINDRES} ${rc} failed:\n${output}")
  endif()
  file(READ ${WORK}/version.res res HEX)
  foreach(value "${version}" "${product}" "${company}" "${copyright}")
    utf16_hex("${value}" hex)
    string(FIND "${res}" "${hex}" at)
    if(at EQUAL -1)
      string(APPEND failures "the version resource of ${rc} lacks \"${value}\"\n")
    endif()
  endforeach()
  # FILEVERSION and PRODUCTVERSION as numbers: 2.7 as two 16-bit words (7, then 2), 1.0.
  string(FIND "${res}" "0700020000000100" at)
  if(at EQUAL -1)
    string(APPEND failures "the version resource of ${rc} lacks the numbers ${version}.0\n")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
file(REMOVE_RECURSE ${WORK})
