# The Node-API module tidewell.node: the binding over the core library.
#
# Node's headers come from /usr/include/node (or NODE_INCLUDE_DIR), node-addon-api's from
# node_modules (npm ci). The module links no libuv and no Node library: those symbols are the
# running Node's own and resolve when the module is loaded (a second libuv would have a second
# default loop that never runs).
find_path(NODE_INCLUDE_DIR node_api.h PATHS /usr/include/node /usr/local/include/node NO_DEFAULT_PATH)
find_path(NODE_ADDON_API_DIR napi.h PATHS ${CMAKE_SOURCE_DIR}/node_modules/node-addon-api NO_DEFAULT_PATH)
if(NOT NODE_INCLUDE_DIR OR NOT NODE_ADDON_API_DIR)
  message(WARNING "Node headers (${NODE_INCLUDE_DIR}) or node-addon-api (${NODE_ADDON_API_DIR}) not found: "
                  "tidewell.node is not built (run npm ci)")
  return()
endif()

# Start-up pieces that need no Node-API (application name, logging switch, roll-over); the
# suites test them directly.
add_library(tw_module_startup STATIC
  ${CMAKE_SOURCE_DIR}/src/tidewell/startup.cpp)
target_link_libraries(tw_module_startup PUBLIC tidewell_core)

# The module itself only where it can be loaded: node cannot load it from a ThreadSanitizer build.
if(NOT TIDEWELL_BUILD_MODULE)
  return()
endif()

add_library(tw_napi INTERFACE)
target_include_directories(tw_napi SYSTEM INTERFACE ${NODE_INCLUDE_DIR} ${NODE_ADDON_API_DIR})
target_compile_definitions(tw_napi INTERFACE
  NAPI_VERSION=8
  NODE_ADDON_API_CPP_EXCEPTIONS
  NODE_ADDON_API_CPP_EXCEPTIONS_ALL
  NODE_ADDON_API_DISABLE_DEPRECATED)

set(tw_module_sources
  src/tidewell/drive_list_binding.cpp
  src/tidewell/platform_utils.cpp
  src/tidewell/tidewell.cpp
  src/tidewell/token_manager_wrapper.cpp
  src/tidewell/transfer_manager_wrapper.cpp
  src/tidewell/utils/arguments.cpp
  src/tidewell/utils/exit_release.cpp
  src/tidewell/utils/log_helper.cpp)
list(TRANSFORM tw_module_sources PREPEND ${CMAKE_SOURCE_DIR}/)

add_library(tidewell_module MODULE ${tw_module_sources})
target_link_libraries(tidewell_module PRIVATE tw_napi tw_module_startup tidewell_core)
set_target_properties(tidewell_module PROPERTIES
  OUTPUT_NAME tidewell
  PREFIX ""
  SUFFIX ".node"
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
# Keep the static libraries' symbols out of the host's global namespace.
target_link_options(tidewell_module PRIVATE -Wl,--exclude-libs,ALL)
