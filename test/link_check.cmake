# A program may depend only on the C and C++ runtime (and the sanitizers'
# runtimes), plus the shared libraries EXTRA_LIBS allows, and holds none of
# the FORBIDDEN symbol markers, neither linked in statically nor through a
# shared library. Reads the program's dynamic dependencies and its symbols.
# Run with -DPROGRAM=<path> -DREADELF=<readelf> -DNM=<nm> -DSCOPE=<text>
#   [-DEXTRA_LIBS=<regex alternatives>] [-DREQUIRED=<marker>] "-DFORBIDDEN=<a;b;...>"
# REQUIRED is a symbol the program must show; without it the check could
# not see the program's contents.
get_filename_component(name "${PROGRAM}" NAME)
execute_process(COMMAND "${READELF}" -d "${PROGRAM}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${PROGRAM}")
endif()
set(runtime "libstdc\\+\\+\\.so\\.6|libm\\.so\\.6|libgcc_s\\.so\\.1|libc\\.so\\.6|libpthread\\.so\\.0|librt\\.so\\.1|libdl\\.so\\.2|libresolv\\.so\\.2|ld-linux-x86-64\\.so\\.2|lib(a|ub|t)san\\.so\\.[0-9]+|libclang_rt\\..*")
if(EXTRA_LIBS)
  string(APPEND runtime "|${EXTRA_LIBS}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^[]*\\[[^]]+\\]" needed "${dynamic}")
foreach(entry ${needed})
  string(REGEX REPLACE ".*\\[([^]]+)\\]" "\\1" lib "${entry}")
  if(NOT lib MATCHES "^(${runtime})$")
    message(FATAL_ERROR "${name} needs ${lib}")
  endif()
endforeach()
execute_process(COMMAND "${NM}" -C "${PROGRAM}" OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${PROGRAM}")
endif()
if(REQUIRED)
  string(FIND "${symbols}" "${REQUIRED}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${name} shows no ${REQUIRED} code; the check cannot see its contents")
  endif()
endif()
foreach(marker ${FORBIDDEN})
  string(FIND "${symbols}" "${marker}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "${name} holds ${marker} code")
  endif()
endforeach()
message(STATUS "${name} links only ${SCOPE}")
