# Fails when a library reaches for files, sockets, threads, locks or the clock: the symbols it
# leaves undefined show what it calls.
execute_process(COMMAND ${NM} -u -C ${LIBRARY} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}: ${err}")
endif()
set(forbidden
  " fopen" " open" " open64" " read" " write" " socket" " connect" " pthread_create"
  " pthread_mutex_lock" " clock_gettime" " time" " gettimeofday" "std::thread"
  "system_clock::now" "steady_clock::now" "std::filesystem" "basic_ifstream" "basic_ofstream"
  "basic_fstream" "std::mutex")
string(REPLACE "\n" ";" lines "${out}")
foreach(line ${lines})
  foreach(f ${forbidden})
    string(FIND "${line}" "${f}" at)
    if(NOT at EQUAL -1)
      string(STRIP "${line}" shown)
      string(REGEX MATCH "^U ${f}($|\\()" exact_c "U ${shown}")
      # C names must match the whole symbol; C++ names anywhere in it.
      string(SUBSTRING "${f}" 0 1 first)
      if(first STREQUAL " ")
        string(REGEX REPLACE "^U +" "" name "${shown}")
        string(STRIP "${f}" fname)
        if(NOT name STREQUAL fname)
          continue()
        endif()
      endif()
      message(FATAL_ERROR "${LIBRARY} calls ${shown}, which a pure layer must not")
    endif()
  endforeach()
endforeach()
