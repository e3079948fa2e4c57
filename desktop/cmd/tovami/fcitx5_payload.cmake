# Lays the Fcitx 5 addon out in the build's resources as the install does under the prefix
# "fcitx5", quietly unless it fails.
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BINARY_DIR} --component tovami-fcitx5 --prefix ${PREFIX}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the Fcitx 5 addon could not be laid out in ${PREFIX}:\n${out}")
endif()
