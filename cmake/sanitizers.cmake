# Sanitizer builds: ZELK_SANITIZE=address gives ASan (with LeakSanitizer) and UBSan's dynamic type
# check, ZELK_SANITIZE=thread gives TSan with UBSan's other checks. Both build at -O0 with line
# tables only: reports still carry file and line, and the asio-heavy units compile in half the
# time they take at -O1.
# UBSan rides mostly with TSan: ASan instruments UBSan's own check records as globals (a redzone
# and a descriptor each), which made them four times larger, doubled the ASan build's compile time
# and gave every ASan process 50 MB of them to register and scan for leaks. The dynamic type check
# stays with ASan: its runtime probes memory through pipe() and closes the pipe behind TSan's back,
# which TSan reports as a race between the threads that happen to get the same descriptors.
if(ZELK_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,vptr -fno-sanitize-recover=vptr -fno-omit-frame-pointer -O0 -g1)
  add_link_options(-fsanitize=address,vptr)
elseif(ZELK_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined -O0 -g1)
  add_link_options(-fsanitize=thread,undefined -fno-sanitize=vptr)
elseif(NOT ZELK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZELK_SANITIZE must be empty, 'address' or 'thread'")
endif()
# Sanitizer executables are linked at a fixed address: a position-independent one makes the
# dynamic loader relocate every one of UBSan's check records (some 700,000 pointers in a test
# executable) at each start, a large part of what every test process costs before its test begins.
if(ZELK_SANITIZE)
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()

# Fuzz builds (ZELK_BUILD_FUZZ=ON): every library is built with coverage feedback for libFuzzer
# plus ASan+UBSan; the fuzz targets themselves add -fsanitize=fuzzer (libFuzzer's main).
if(ZELK_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "ZELK_BUILD_FUZZ needs clang 16 or newer (libFuzzer, and std::expected over "
                        "libstdc++): CC=clang-16 CXX=clang++-16 cmake ... (scripts/fuzz.sh does this)")
  endif()
  if(NOT ZELK_SANITIZE STREQUAL "")
    message(FATAL_ERROR "ZELK_BUILD_FUZZ brings its own sanitizers; leave ZELK_SANITIZE empty")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -O1 -g)
  add_link_options(-fsanitize=address,undefined)
endif()

# libstdc++ 12 offers <expected> only when __cpp_concepts >= 202002L. Clang 16-18 implement what it
# needs (conditionally trivial special members) but still advertise 201907L.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts> $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
endif()
