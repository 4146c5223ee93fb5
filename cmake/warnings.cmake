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

# Code that only tests and tools run is built with line tables only (failures still name file and
# line) and less optimisation: the test sources and fixtures at -O0, where their build costs least
# and their speed does not matter; the simulator at -O1, since the tests' bursts run through it.
# Together this halves their build time against -O2 -g. The service and its libraries keep the
# build type's flags, as they ship. Sanitizer and fuzz builds keep their own flags.
#   zelk_test_code(target [-O0|-O1])   (default -O0)
function(zelk_test_code target)
  set(level -O0)
  if(ARGC GREATER 1)
    set(level ${ARGV1})
  endif()
  if(ZELK_SANITIZE STREQUAL "" AND NOT ZELK_BUILD_FUZZ)
    target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:${level} -g1>)
  endif()
endfunction()
