# Probes that prove the layer rule holds: each is built on its own by a test.
add_library(layering_probe_up OBJECT EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/cmake/probes/domain_reaches_up.cpp)
target_link_libraries(layering_probe_up PRIVATE tovami_domain)
add_library(layering_probe_down OBJECT EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/cmake/probes/domain_reaches_down.cpp)
target_link_libraries(layering_probe_down PRIVATE tovami_domain)
add_library(layering_probe_adapter_up OBJECT EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/cmake/probes/adapter_reaches_program.cpp)
target_link_libraries(layering_probe_adapter_up PRIVATE tovami_keystore)

set(relative_stamp ${CMAKE_BINARY_DIR}/layering_probe_relative.checked)
add_custom_command(OUTPUT ${relative_stamp}
  COMMAND ${CMAKE_COMMAND} -DFILES=${CMAKE_SOURCE_DIR}/cmake/probes/domain_relative.cpp -DSTAMP=${relative_stamp}
          -P ${CMAKE_SOURCE_DIR}/cmake/CheckIncludes.cmake
  VERBATIM)
add_custom_target(layering_probe_relative DEPENDS ${relative_stamp})

function(layering_test name expect pattern)
  add_test(NAME layering.${name}
    COMMAND ${CMAKE_COMMAND} -DBUILD=${CMAKE_BINARY_DIR} -DTARGET=layering_probe_${name}
            -DEXPECT=${expect} "-DPATTERN=${pattern}" -P ${CMAKE_SOURCE_DIR}/cmake/ExpectBuild.cmake)
  set_tests_properties(layering.${name} PROPERTIES RESOURCE_LOCK build_tree)
endfunction()
# Each compiler words a missing header its own way.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(layering_missing "'speech/core/error.h' file not found")
  set(layering_program_missing "'desktop/internal/account/service.h' file not found")
else()
  set(layering_missing "speech/core/error.h: No such file or directory")
  set(layering_program_missing "desktop/internal/account/service.h: No such file or directory")
endif()
layering_test(up fail "${layering_missing}")
layering_test(adapter_up fail "${layering_program_missing}")
layering_test(down pass "")
layering_test(relative fail "relative include refused in")

# The domain is pure: it must not call anything that does input, output, locking or timekeeping.
add_test(NAME layering.domain_is_pure
  COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DLIBRARY=$<TARGET_FILE:tovami_domain>
          -P ${CMAKE_SOURCE_DIR}/cmake/CheckPure.cmake)
