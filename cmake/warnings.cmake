# Project-wide warnings, applied per target through zelk_warnings().
function(zelk_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # asio's atomic fences trip gcc's ThreadSanitizer warning; they are not races.
    target_compile_options(${target} PRIVATE -Wno-tsan)
  endif()
endfunction()
