# Cross build for macOS 11 or later with Zig's compilers, which carry macOS's
# C library headers and link against the stubs of its libSystem. The
# architecture (x86-64 or arm64) is the wrappers' target (tools/build-cross
# makes them), so CMake must add no -arch flags of its own.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 20.0)
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "")
include("${CMAKE_CURRENT_LIST_DIR}/zig-compilers.cmake")
# Zig's Mach-O linker makes no bundles, Apple's usual form of a loadable
# module (with -bundle it links a program, or crashes): the module is linked
# as a dynamic library, which the interpreter loads the same way. The flags
# are replaced after CMake's platform files have set theirs.
set(CMAKE_USER_MAKE_RULES_OVERRIDE_CXX "${CMAKE_CURRENT_LIST_DIR}/zig-macos-module.cmake")
