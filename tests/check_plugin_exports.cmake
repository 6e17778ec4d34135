# Run as a test: the plug-in library at PLUGIN exports exactly its seven entry
# points (so that no symbol of ours can clash with the host's or another
# plug-in's) and depends on no FFT library (the host provides the FFT).
set(expected createPlugin getAuthor getGUIScript getHelpFile getPluginDescription
    getPluginName getPluginVersion)

execute_process(COMMAND nm -D --defined-only ${PLUGIN}
    OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "nm failed on ${PLUGIN}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(exported)
foreach(line IN LISTS lines)
    if(line MATCHES "^[0-9a-fA-F]* +[A-Za-z] +([^ ]+)$")
        list(APPEND exported ${CMAKE_MATCH_1})
    endif()
endforeach()
list(SORT exported)
if(NOT exported STREQUAL expected)
    message(FATAL_ERROR "${PLUGIN} exports\n  ${exported}\ninstead of exactly\n  ${expected}")
endif()

execute_process(COMMAND ldd ${PLUGIN} OUTPUT_VARIABLE dependencies RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "ldd failed on ${PLUGIN}")
endif()
if(dependencies MATCHES "fftw")
    message(FATAL_ERROR "${PLUGIN} links an FFT library:\n${dependencies}")
endif()
message(STATUS "${PLUGIN}: exactly the seven entry points, no FFT library")
