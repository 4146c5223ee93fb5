# Cross build for arm64 (aarch64); what every target shares is in debian-multiarch.cmake.
set(ZELK_TRIPLET aarch64-linux-gnu)
set(ZELK_PROCESSOR aarch64)
set(ZELK_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
