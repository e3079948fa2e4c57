# Probes that prove the layer rule holds: each is built on its own by a test.
add_library(layering_probe_up OBJECT EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/cmake/probes/domain_reaches_up.cpp)
target_link_libraries(layering_probe_up PRIVATE tovami_domain)
add_library(layering_probe_down OBJECT EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/cmake/probes/domain_reaches_down.cpp)
target_link_libraries(layering_probe_down PRIVATE tovami_domain)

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
else()
  set(layering_missing "speech/core/error.h: No such file or directory")
endif()
layering_test(up fail "${layering_missing}")
layering_test(down pass "")
layering_test(relative fail "relative include refused in")

# A library that links a higher layer is refused when the build is configured (Layers.cmake); a
# lower one is allowed.
function(layering_configure_test name reach expect pattern)
  add_test(NAME layering.${name}
    COMMAND ${CMAKE_COMMAND} -DSOURCE=${CMAKE_SOURCE_DIR}/cmake/probes/layers
            -DBUILD=${CMAKE_BINARY_DIR}/layering_probe_${name} -DREACH=${reach}
            -DEXPECT=${expect} "-DPATTERN=${pattern}" -P ${CMAKE_SOURCE_DIR}/cmake/ExpectConfigure.cmake)
endfunction()
layering_configure_test(link_up up fail
  "probe_domain (core/domain, the domain and application layer) links probe_program (desktop/bootstrap, the program layer)")
layering_configure_test(link_down down pass "")
# The layers the configure step refuses by are ARCHITECTURE.md's.
add_test(NAME layering.table_is_architectures
  COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR} -P ${CMAKE_SOURCE_DIR}/cmake/CheckLayerTable.cmake)

# The domain is pure: it must not call anything that does input, output, locking or timekeeping.
add_test(NAME layering.domain_is_pure
  COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DLIBRARY=$<TARGET_FILE:tovami_domain>
          -P ${CMAKE_SOURCE_DIR}/cmake/CheckPure.cmake)
