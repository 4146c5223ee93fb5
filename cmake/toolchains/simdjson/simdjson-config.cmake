# simdjson for a cross build. Debian's libsimdjson-dev cannot be installed for two architectures
# at once (installing it for the target removes the build machine's), so a cross build takes the
# build machine's header, which is the same for every architecture, and the target's shared
# library from libsimdjson14:<arch>.
find_library(ZELK_SIMDJSON_LIBRARY NAMES libsimdjson.so.14 simdjson REQUIRED)
find_path(ZELK_SIMDJSON_INCLUDE simdjson.h REQUIRED)
if(NOT TARGET simdjson::simdjson)
  add_library(simdjson::simdjson SHARED IMPORTED)
  set_target_properties(simdjson::simdjson PROPERTIES
    IMPORTED_LOCATION "${ZELK_SIMDJSON_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${ZELK_SIMDJSON_INCLUDE}"
    INTERFACE_COMPILE_DEFINITIONS "SIMDJSON_THREADS_ENABLED=1")
endif()
set(simdjson_FOUND TRUE)
