# llama.cpp's common library as far as our server needs it: Jinja chat templates, the reply
# parsers and the JSON schema converter, with what they call (sampling, logging, text helpers).
# Used by both server builds; `common` is llama.cpp's common folder.
function(tovami_llama_chat target common)
  set(LLAMA_BUILD_NUMBER 0)
  set(LLAMA_BUILD_COMMIT unknown)
  set(BUILD_COMPILER ${CMAKE_CXX_COMPILER_ID})
  set(BUILD_TARGET ${CMAKE_SYSTEM_PROCESSOR})
  configure_file(${common}/build-info.cpp.in ${CMAKE_CURRENT_BINARY_DIR}/${target}-build-info.cpp)
  file(GLOB jinja ${common}/jinja/*.cpp)
  set(parts chat chat-auto-parser-generator chat-auto-parser-helpers chat-diff-analyzer chat-peg-parser
            peg-parser common log unicode json json-schema-to-grammar sampling speculative fit
            reasoning-budget trie llguidance ngram-cache ngram-map ngram-mod)
  list(TRANSFORM parts PREPEND ${common}/)
  list(TRANSFORM parts APPEND .cpp)
  add_library(${target} STATIC ${parts} ${jinja} ${CMAKE_CURRENT_BINARY_DIR}/${target}-build-info.cpp)
  target_include_directories(${target} SYSTEM PUBLIC ${common} ${common}/../vendor)
  target_link_libraries(${target} PUBLIC llama)
  target_compile_options(${target} PRIVATE -w)
endfunction()
