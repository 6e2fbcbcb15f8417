# veltrix-tx and veltrix-util may link the layers up to addresses and
# signing and libsecp256k1, and nothing of libevent, LevelDB or SQLite,
# neither as a shared library nor linked in statically. Reads the program's
# dynamic dependencies and its symbols.
# Run with -DTOOL=<path> -DREADELF=<readelf> -DNM=<nm>.
execute_process(COMMAND "${READELF}" -d "${TOOL}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${TOOL}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^[]*\\[[^]]+\\]" needed "${dynamic}")
foreach(entry ${needed})
  string(REGEX REPLACE ".*\\[([^]]+)\\]" "\\1" lib "${entry}")
  if(NOT lib MATCHES "^(libsecp256k1\\.so\\.[0-9]+|libstdc\\+\\+\\.so\\.6|libm\\.so\\.6|libgcc_s\\.so\\.1|libc\\.so\\.6|libpthread\\.so\\.0|librt\\.so\\.1|libdl\\.so\\.2|libresolv\\.so\\.2|ld-linux-x86-64\\.so\\.2|lib(a|ub|t)san\\.so\\.[0-9]+|libclang_rt\\..*)$")
    message(FATAL_ERROR "${TOOL} needs ${lib}")
  endif()
endforeach()
execute_process(COMMAND "${NM}" -C "${TOOL}" OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${TOOL}")
endif()
# Both tools parse options: without that symbol the table was not read.
string(FIND "${symbols}" "ArgsManager::ParseParameters" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${TOOL} shows no ArgsManager code; the check cannot see its contents")
endif()
foreach(marker "leveldb::" "sqlite3_" "event_base" "evhttp_" "CDBWrapper" "ChainstateManager" "CTxMemPool" "CConnman")
  string(FIND "${symbols}" "${marker}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "${TOOL} holds ${marker} code")
  endif()
endforeach()
message(STATUS "${TOOL} links only the offline layers")
