# Fails when the shared library LIB leaves a way to end the process
# undefined: exit, _exit, _Exit, abort or quick_exit among the dynamic
# symbols it takes from elsewhere. NM names the nm program.
execute_process(COMMAND ${NM} -D --undefined-only ${LIB}
                OUTPUT_VARIABLE symbols ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIB}: ${errors}")
endif()
# The library does call the system: a listing without write is no listing.
if(NOT symbols MATCHES "U write(@|\n)")
  message(FATAL_ERROR "no undefined write in the listing of ${LIB}:\n${symbols}")
endif()
string(REGEX MATCHALL "U (exit|_exit|_Exit|abort|quick_exit)(@[^\n]*)?\n" found "${symbols}")
if(found)
  message(FATAL_ERROR "${LIB} can end its caller's process:\n${found}")
endif()
message(STATUS "${LIB}: no exit, _exit, _Exit, abort or quick_exit")
