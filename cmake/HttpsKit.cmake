# The HTTPS kit is built on Boost.Asio and Boost.Beast, header-only, from Debian's libboost-dev.
find_package(Boost 1.74 REQUIRED)

# civetweb 1.15 from Debian's source package (fetched by scripts/setup), built against OpenSSL 3,
# only as the benchmarks' baseline: the kit the web service uses before it was event-driven.
if(KORVANE_BENCH)
  set(CIVETWEB_DIR ${KORVANE_CACHE_DIR}/civetweb-1.15)
  if(NOT EXISTS ${CIVETWEB_DIR}/src/civetweb.c)
    message(FATAL_ERROR "civetweb source missing in ${CIVETWEB_DIR}: run scripts/setup")
  endif()
  add_library(civetweb STATIC ${CIVETWEB_DIR}/src/civetweb.c)
  target_include_directories(civetweb SYSTEM PUBLIC ${CIVETWEB_DIR}/include)
  target_compile_definitions(civetweb PRIVATE OPENSSL_API_3_0 NO_SSL_DL NO_CGI NO_FILES)
  target_compile_options(civetweb PRIVATE -w)
  target_link_libraries(civetweb PUBLIC OpenSSL::SSL OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS})
endif()
