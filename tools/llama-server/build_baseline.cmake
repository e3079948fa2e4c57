# The baseline llama-server's build step: TOVAMI_JOBS, when set, caps its compiler jobs as it
# caps the main build's, else the configured count. Its output goes straight to the terminal.
if(DEFINED ENV{TOVAMI_JOBS} AND "$ENV{TOVAMI_JOBS}" MATCHES "^[1-9][0-9]*$")
  set(jobs $ENV{TOVAMI_JOBS})
else()
  set(jobs ${DEFAULT_JOBS})
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY_DIR} --target llama-server -j ${jobs} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the baseline llama-server did not build (${status})")
endif()
