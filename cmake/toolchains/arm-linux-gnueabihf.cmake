# Cross build for armhf (32-bit ARM, EABI5 hard-float); what every target shares is in
# debian-multiarch.cmake.
set(ZELK_TRIPLET arm-linux-gnueabihf)
set(ZELK_PROCESSOR arm)
set(ZELK_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
