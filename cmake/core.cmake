# The core of tidewell: one object library per subsystem, each linking what it really uses, and
# one static library made of all of them:
#
#   tw_foundation  src/api, src/error, src/filesystem, src/platform, the UUID generator (and easylogging++)
#   tw_http        src/http_client                      -> tw_foundation
#   tw_network     src/network, src/token_manager       -> tw_foundation
#   tw_storage     src/transfer_manager/storage         -> tw_foundation
#   tw_engine      progress, tasks and the facade       -> tw_storage, tw_http, tw_network
#   tidewell_core  everything above: what the Node module, the test suites and the benchmarks link
#
# Sources are listed by name: adding a file is one line in its library's list. A listed file that
# does not exist stops the configuration with a message naming it.

# tw_add_library(<name> SOURCES <paths relative to the top folder...> DEPS <libraries...>)
function(tw_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(sources)
  foreach(source IN LISTS ARG_SOURCES)
    if(IS_ABSOLUTE "${source}")
      set(path "${source}")
    else()
      set(path "${CMAKE_SOURCE_DIR}/${source}")
    endif()
    if(NOT EXISTS "${path}")
      message(FATAL_ERROR "${name}: the listed source ${source} does not exist (cmake/core.cmake)")
    endif()
    list(APPEND sources "${path}")
  endforeach()
  add_library(${name} OBJECT ${sources})
  # Between object libraries a link carries the usage requirements (and the order of building);
  # the objects themselves all go into tidewell_core.
  target_link_libraries(${name} PUBLIC tw_deps ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY TW_CORE_LIBRARIES ${name})
endfunction()

find_file(TW_EASYLOGGING_SOURCE easylogging++.cc REQUIRED
          DOC "easylogging++'s own source file (Debian package libeasyloggingpp-dev)")
# easylogging++'s own source is not ours to fix.
set_source_files_properties(${TW_EASYLOGGING_SOURCE} PROPERTIES COMPILE_OPTIONS "-w")

tw_add_library(tw_foundation
  SOURCES
    src/api/curl_global.cpp
    src/api/curl_options.cpp
    src/api/log_mask.cpp
    src/api/logging.cpp
    src/api/runtime.cpp
    src/api/share_link.cpp
    src/api/text.cpp
    src/api/transport_policy.cpp
    src/error/error.cpp
    src/filesystem/filesystem.cpp
    src/platform/app_paths.cpp
    src/platform/drive_list.cpp
    src/platform/machine.cpp
    src/transfer_manager/uuid_generator.cpp
    ${TW_EASYLOGGING_SOURCE})

tw_add_library(tw_http
  SOURCES
    src/http_client/src/curl_error.cpp
    src/http_client/src/curl_share.cpp
    src/http_client/src/easy_curl_wrapper.cpp
    src/http_client/src/http_body.cpp
    src/http_client/src/http_client.cpp
    src/http_client/src/http_client_operations.cpp
    src/http_client/src/multi_curl_wrapper.cpp
    src/http_client/src/net_manager.cpp
  DEPS tw_foundation)

tw_add_library(tw_network
  SOURCES
    src/network/network/api_adaptor.cpp
    src/network/network/curl_wrapper.cpp
    src/token_manager/token_manager.cpp
  DEPS tw_foundation)

tw_add_library(tw_storage
  SOURCES
    src/transfer_manager/storage/database_connection.cpp
    src/transfer_manager/storage/group_commit.cpp
    src/transfer_manager/storage/schema.cpp
    src/transfer_manager/storage/task_model.cpp
    src/transfer_manager/storage/transfer_task_storage.cpp
  DEPS tw_foundation)

tw_add_library(tw_engine
  SOURCES
    src/transfer_manager/progress/progress_manager.cpp
    src/transfer_manager/task/download_file_task.cpp
    src/transfer_manager/task/download_floder_task.cpp
    src/transfer_manager/task/task_manager.cpp
    src/transfer_manager/task/transferee.cpp
    src/transfer_manager/task/transferee_create.cpp
    src/transfer_manager/task/transferee_utility.cpp
    src/transfer_manager/task/transmission_task.cpp
    src/transfer_manager/task/bulk_listing.cpp
    src/transfer_manager/task/child_cancellations.cpp
    src/transfer_manager/task/upload_floder_task.cpp
    src/transfer_manager/task/upload_error_recovery.cpp
    src/transfer_manager/task/upload_file_multipart.cpp
    src/transfer_manager/task/upload_file_task.cpp
    src/transfer_manager/transfer_manager.cpp
  DEPS tw_storage tw_http tw_network)

# Precompiled headers: the heavy third-party headers nearly every source reads are parsed once per
# build, not once per source. The parts of the core share one (they are built with the same flags).
# easylogging++'s own source is built as it stands.
set(TW_CORE_PRECOMPILED_HEADERS
  <pplx/pplxtasks.h> <nlohmann/json.hpp> <fmt/format.h> <fmt/ranges.h> <easylogging++.h> <curl/curl.h>
  <algorithm> <chrono> <filesystem> <functional> <map> <memory> <mutex> <string> <thread> <vector>)
target_precompile_headers(tw_foundation PRIVATE ${TW_CORE_PRECOMPILED_HEADERS})
foreach(library IN ITEMS tw_http tw_network tw_storage tw_engine)
  target_precompile_headers(${library} REUSE_FROM tw_foundation)
endforeach()
set_source_files_properties(${TW_EASYLOGGING_SOURCE} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)

# The one static library of the core: the Node module, the test suites and the benchmarks link it.
get_property(tw_core_libraries GLOBAL PROPERTY TW_CORE_LIBRARIES)
set(tw_core_objects)
foreach(library IN LISTS tw_core_libraries)
  list(APPEND tw_core_objects $<TARGET_OBJECTS:${library}>)
endforeach()
add_library(tidewell_core STATIC ${tw_core_objects})
target_link_libraries(tidewell_core PUBLIC tw_deps)

# The build identifier the engine logs at start-up.
execute_process(COMMAND git rev-parse --short HEAD WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                OUTPUT_VARIABLE tw_commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(tw_commit)
  target_compile_definitions(tw_engine PRIVATE TIDEWELL_COMMIT_ID="${tw_commit}")
endif()
