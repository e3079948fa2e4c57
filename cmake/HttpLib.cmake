# cpp-httplib, the copy vendored with llama.cpp, built once for every server and client of the
# tree: the speech server, the model store's fetches and the loopback servers of the tests.
set(httplib_dir ${TOVAMI_THIRD_PARTY}/llama.cpp/vendor/cpp-httplib)
add_library(tovami_httplib STATIC ${httplib_dir}/httplib.cpp)
target_include_directories(tovami_httplib SYSTEM PUBLIC ${httplib_dir})
target_compile_definitions(tovami_httplib PUBLIC CPPHTTPLIB_OPENSSL_SUPPORT CPPHTTPLIB_TCP_NODELAY=1)
target_compile_options(tovami_httplib PRIVATE -w)
target_link_libraries(tovami_httplib PUBLIC OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
if(TOVAMI_SANITIZE)
  target_compile_options(tovami_httplib PRIVATE ${TOVAMI_SANITIZERS})
endif()
