# Project-wide warnings, applied per target through zelk_warnings(). ZELK_WERROR turns them into
# errors for our own code only (dependencies' headers are system headers and stay quiet).
option(ZELK_WERROR "Treat warnings in the project's own code as errors" OFF)

function(zelk_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # asio's atomic fences trip gcc's ThreadSanitizer warning; they are not races.
    target_compile_options(${target} PRIVATE -Wno-tsan)
  endif()
  if(ZELK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Code that only tests and tools run (tests, fixtures, the simulator) is built at -O1 with line
# tables only: it compiles in about half the time of -O2 -g, and failures still name file and
# line. The service and its libraries keep the build type's flags, as they ship. Sanitizer and
# fuzz builds keep their own flags.
function(zelk_test_code target)
  if(ZELK_SANITIZE STREQUAL "" AND NOT ZELK_BUILD_FUZZ)
    target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O1 -g1>)
  endif()
endfunction()
