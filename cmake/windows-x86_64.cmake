# Cross build for Windows on x86-64 with Zig's compilers, which carry the
# mingw-w64 headers and import libraries and link against the Universal C
# Runtime (tools/build-cross makes the wrappers). The interpreter's import
# library is made by the tools from its headers' declarations.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
include("${CMAKE_CURRENT_LIST_DIR}/zig-compilers.cmake")
