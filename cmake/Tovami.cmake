# Helpers shared by every folder's CMakeLists.txt.
include(GoogleTest)
include(${CMAKE_CURRENT_LIST_DIR}/Layers.cmake)

set(TOVAMI_WARNINGS -Wall -Wextra -Wpedantic)
if(TOVAMI_WERROR)
  list(APPEND TOVAMI_WARNINGS -Werror)
endif()
set(TOVAMI_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
set(TOVAMI_TSAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
if(TOVAMI_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TOVAMI_FUZZ needs clang (libFuzzer): configure with CC=clang CXX=clang++, or use scripts/fuzz")
  endif()
  # Every library of ours is instrumented for the fuzzer's coverage and sanitized.
  set(TOVAMI_SANITIZE ON)
  list(APPEND TOVAMI_SANITIZERS -fsanitize=fuzzer-no-link)
  if(TOVAMI_FUZZ_COVERAGE)
    # For measuring what the seeds reach: clang's source-based coverage, no sanitizers.
    set(TOVAMI_SANITIZERS -fsanitize=fuzzer-no-link -fprofile-instr-generate -fcoverage-mapping)
  endif()
endif()
if(TOVAMI_SANITIZE AND TOVAMI_TSAN)
  message(FATAL_ERROR "TOVAMI_SANITIZE and TOVAMI_TSAN cannot be combined")
endif()
# The time a test of many small multi-threaded graphs may take before it is taken as hung; the
# sanitizers make it several times slower.
set(TOVAMI_SLOW_TEST_TIMEOUT 1200)
if(TOVAMI_SANITIZE OR TOVAMI_TSAN)
  set(TOVAMI_SLOW_TEST_TIMEOUT 3000)
endif()

function(tovami_apply_flags target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  target_compile_options(${target} PRIVATE ${TOVAMI_WARNINGS})
  if(TOVAMI_SANITIZE)
    target_compile_options(${target} PRIVATE ${TOVAMI_SANITIZERS})
    target_link_options(${target} PRIVATE ${TOVAMI_SANITIZERS})
    # The audio library opens ALSA at run time; loaded at start instead, its thread-local
    # block is static and the leak checker's guess at dynamic blocks (which can misread one
    # and crash at exit) never sees it.
    if(type STREQUAL "EXECUTABLE" AND EXISTS /usr/lib/x86_64-linux-gnu/libasound.so.2)
      target_link_options(${target} PRIVATE -Wl,--push-state,--no-as-needed -l:libasound.so.2 -Wl,--pop-state)
    endif()
  endif()
  if(TOVAMI_TSAN)
    target_compile_options(${target} PRIVATE ${TOVAMI_TSAN_FLAGS})
    target_link_options(${target} PRIVATE ${TOVAMI_TSAN_FLAGS})
  endif()
endfunction()

# tovami_library(<target> [DEPS targets...] [LIBS libraries...] [TEST_DEPS targets...]
#                 [TEST_PROPERTIES properties...] [PROGRAM <name>])
#
# Makes one library of the *.cpp files in the calling folder (not its subfolders), one test
# program <target>_test of its *_test.cpp files and one benchmark <target>_bench of its
# *_bench.cpp files; with PROGRAM, main.cpp becomes that program, linked to the library.
# Headers are included by their path from the project root ("core/domain/session.h"), but
# a target sees only its own headers and those of the targets it links: each target gets an
# include folder of links to just those headers. So a layer that includes a header of a layer
# it does not depend on fails to compile, and a library that links a target of a higher layer is
# refused when the build is configured (Layers.cmake).
function(tovami_library name)
  cmake_parse_arguments(A "" "PROGRAM" "DEPS;LIBS;TEST_DEPS;TEST_LIBS;TEST_PROPERTIES" ${ARGN})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB all_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  set(srcs ${all_srcs})
  list(FILTER srcs EXCLUDE REGEX "_(test|bench)\\.cpp$")
  if(A_PROGRAM)
    list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  endif()
  set(tests ${all_srcs})
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  set(benches ${all_srcs})
  list(FILTER benches INCLUDE REGEX "_bench\\.cpp$")

  set(view ${CMAKE_BINARY_DIR}/include/${name})
  file(REMOVE_RECURSE ${view})
  file(MAKE_DIRECTORY ${view}/${rel})
  foreach(h ${headers})
    get_filename_component(base ${h} NAME)
    file(CREATE_LINK ${h} ${view}/${rel}/${base} SYMBOLIC)
  endforeach()

  # Relative includes would get round the include folders; refuse them.
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${name}.includes-checked)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DFILES="${all_srcs};${headers}" -DSTAMP=${stamp}
            -P ${CMAKE_SOURCE_DIR}/cmake/CheckIncludes.cmake
    DEPENDS ${all_srcs} ${headers} ${CMAKE_SOURCE_DIR}/cmake/CheckIncludes.cmake
    COMMENT "Checking includes of ${name}" VERBATIM)
  add_custom_target(${name}_includes DEPENDS ${stamp})

  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${view})
    target_link_libraries(${name} PUBLIC ${A_DEPS} ${A_LIBS})
    tovami_apply_flags(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${view})
    target_link_libraries(${name} INTERFACE ${A_DEPS} ${A_LIBS})
  endif()
  add_dependencies(${name} ${name}_includes)
  # For the layer check (Layers.cmake), once every folder has been read.
  set_property(TARGET ${name} PROPERTY TOVAMI_FOLDER ${rel})
  set_property(GLOBAL APPEND PROPERTY TOVAMI_LIBRARIES ${name})

  if(A_PROGRAM)
    add_executable(${A_PROGRAM} ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
    target_link_libraries(${A_PROGRAM} PRIVATE ${name})
    tovami_apply_flags(${A_PROGRAM})
  endif()

  if(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${A_TEST_DEPS} ${A_TEST_LIBS} GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_test PRIVATE TOVAMI_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      TOVAMI_PYTHON="${TOVAMI_PYTHON}" TOVAMI_NODE_MODULES="${TOVAMI_THIRD_PARTY}/node/node_modules")
    tovami_apply_flags(${name}_test)
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST
      PROPERTIES ENVIRONMENT "TOVAMI_SOURCE_DIR=${CMAKE_SOURCE_DIR}" ${A_TEST_PROPERTIES})
  endif()
  if(benches AND TOVAMI_BUILD_BENCH)
    add_executable(${name}_bench ${benches})
    target_link_libraries(${name}_bench PRIVATE ${name} ${A_TEST_DEPS} benchmark::benchmark_main)
    tovami_apply_flags(${name}_bench)
    # GCC 12 at -O3 takes an inlined std::string concatenation for an overlapping copy (its
    # -Wrestrict false positive), which the benchmarks' fixtures are full of.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${name}_bench PRIVATE -Wno-restrict)
    endif()
  endif()
endfunction()
