# The standard headers most of the service's sources include, parsed once for all of them: every
# library and program of the service reuses this precompiled header (zelk_library_pch()). It is
# built by a target of its own with the libraries' flags (warnings included: -Wpedantic changes
# what gcc predefines) and no definitions of theirs, since gcc refuses a precompiled header built
# with a macro the user lacks. Test code has its own
# (tests/fixtures), built at its own optimisation level.
option(ZELK_LIBRARY_PCH "Precompile the standard headers the service's sources share" ON)
if(ZELK_LIBRARY_PCH)
  file(WRITE ${PROJECT_BINARY_DIR}/zelk_lib_pch.cpp "")
  add_library(zelk_lib_pch OBJECT ${PROJECT_BINARY_DIR}/zelk_lib_pch.cpp)
  target_precompile_headers(zelk_lib_pch PRIVATE
    <algorithm> <atomic> <charconv> <chrono> <cstddef> <cstdint> <cstdio> <cstdlib> <cstring>
    <deque> <expected> <functional> <map> <memory> <mutex> <optional> <string> <string_view>
    <thread> <utility> <variant> <vector>)
  zelk_warnings(zelk_lib_pch)
endif()

function(zelk_library_pch target)
  if(ZELK_LIBRARY_PCH)
    target_precompile_headers(${target} REUSE_FROM zelk_lib_pch)
  endif()
endfunction()
