# Cross build for macOS 11 or later with Zig's compilers, which carry macOS's
# C library headers and link against the stubs of its libSystem. The
# architecture (x86-64 or arm64) is the wrappers' target (tools/build-cross
# makes them), so CMake must add no -arch flags of its own.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 20.0)
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "")
include("${CMAKE_CURRENT_LIST_DIR}/zig-compilers.cmake")
