# Cross build for armhf (32-bit ARM, EABI5 hard-float); what every target shares is in
# debian-multiarch.cmake.
set(ZELK_TRIPLET arm-linux-gnueabihf)
set(ZELK_PROCESSOR arm)
set(ZELK_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
# gcc notes, at every std::map or std::pair passed by value, that the 32-bit ARM calling
# convention for such types changed in gcc 7.1; everything here is built by one compiler, so the
# notes say nothing about this build.
string(APPEND CMAKE_CXX_FLAGS_INIT " -Wno-psabi")
