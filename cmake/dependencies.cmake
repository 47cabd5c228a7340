# Every third-party dependency comes from Debian packages (see scripts/test.sh).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(SQLiteCpp REQUIRED)
find_package(cpprestsdk REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(Boost REQUIRED)
pkg_check_modules(LIBEVENT REQUIRED IMPORTED_TARGET libevent_core libevent_pthreads)

# Usage requirements shared by every part of the core library.
add_library(tw_deps INTERFACE)
target_compile_definitions(tw_deps INTERFACE
  ELPP_THREAD_SAFE
  ELPP_NO_DEFAULT_LOG_FILE
  ELPP_DISABLE_DEFAULT_CRASH_HANDLING
  ELPP_NO_CHECK_MACROS)
target_include_directories(tw_deps INTERFACE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(tw_deps INTERFACE
  Threads::Threads CURL::libcurl OpenSSL::Crypto OpenSSL::SSL ZLIB::ZLIB
  SQLite::SQLite3 SQLiteCpp cpprestsdk::cpprest fmt::fmt nlohmann_json::nlohmann_json
  Boost::boost PkgConfig::LIBEVENT)
