# Cross build for aarch64-linux-gnu on a Debian machine with multiarch: the compiler from
# crossbuild-essential-*, the libraries as the same Debian packages for that architecture
# (headers shared in /usr/include, libraries and pkg-config files in /usr/lib/aarch64-linux-gnu).
# Programs built for the target run under qemu-user: CTest runs the tests through
# CMAKE_CROSSCOMPILING_EMULATOR, and the tests prefix it to the child processes they start.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# Tools run during the build (scdoc, the packaging tools) are the build machine's own.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
# simdjson has no development package for the target beside the build machine's (see simdjson/).
set(simdjson_DIR ${CMAKE_CURRENT_LIST_DIR}/simdjson CACHE PATH "")
