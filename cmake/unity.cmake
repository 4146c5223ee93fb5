# The service's libraries of several sources compile them in unity units (up to eight sources
# each): their sources share most of their includes (spdlog, fmt, simdjson, our own headers), which
# are then parsed once per unit instead of once per file. A third less CPU time for those
# libraries in the optimised build. A source's file-local helpers therefore share a namespace with
# the other sources of its unit: helpers two of them need live in a header. Off for the edit loop
# (the dev preset), where an edit then recompiles its own file alone.
option(ZELK_LIBRARY_UNITY "Compile each library's sources in unity units" ON)

function(zelk_library_unity target)
  if(ZELK_LIBRARY_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # gcc exempts only the main file from this warning, so in a unit it flags every class of a
      # source that holds a member of an anonymous-namespace type; the unit is still one
      # translation unit, so no such type is shared with another.
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()
