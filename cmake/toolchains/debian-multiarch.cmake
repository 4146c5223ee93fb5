# The part of a cross build that is the same for every target: included by the toolchain file of
# each triplet after it sets ZELK_TRIPLET, ZELK_PROCESSOR and ZELK_QEMU.
#
# Cross build on a Debian machine with multiarch: the compiler from crossbuild-essential-*, the
# libraries as the same Debian packages for that architecture (headers shared in /usr/include,
# libraries and pkg-config files in /usr/lib/<triplet>). Programs built for the target run under
# qemu-user: CTest runs the tests through CMAKE_CROSSCOMPILING_EMULATOR, and the tests prefix it
# to the child processes they start.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${ZELK_PROCESSOR})
set(CMAKE_C_COMPILER ${ZELK_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ZELK_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${ZELK_TRIPLET})
# Tools run during the build (scdoc, the packaging tools) are the build machine's own.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/${ZELK_QEMU})
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${ZELK_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
# simdjson has no development package for the target beside the build machine's (see simdjson/).
set(simdjson_DIR ${CMAKE_CURRENT_LIST_DIR}/simdjson CACHE PATH "")
