# Fails when a program imports a DLL that is not part of Windows itself: the programs are
# linked statically and ship alone. Run as a test: cmake -DOBJDUMP=... -DPROGRAMS=a;b -P
set(system_dlls advapi32.dll bcrypt.dll crypt32.dll gdi32.dll iphlpapi.dll kernel32.dll
    msimg32.dll msvcrt.dll ntdll.dll secur32.dll shell32.dll user32.dll winmm.dll ws2_32.dll
    dwmapi.dll ole32.dll comctl32.dll wininet.dll winhttp.dll)
foreach(program IN LISTS PROGRAMS)
  execute_process(COMMAND ${OBJDUMP} -p ${program} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objdump failed on ${program}")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\n]+" names "${dump}")
  foreach(entry IN LISTS names)
    string(REGEX REPLACE "DLL Name: " "" dll "${entry}")
    string(STRIP "${dll}" dll)
    string(TOLOWER "${dll}" dll)
    list(FIND system_dlls "${dll}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${program} imports ${dll}, which is not a system DLL")
    endif()
  endforeach()
  message(STATUS "${program}: system DLLs only")
endforeach()
