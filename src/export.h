#pragma once

// The module's exported C entry points. Everything else in the shared object is
// hidden (on ELF systems the build also limits the dynamic symbol table with a
// version script); a Windows DLL exports only what is marked for export.
#ifdef _WIN32
#define ZNV_EXPORT extern "C" __declspec(dllexport)
#else
#define ZNV_EXPORT extern "C" __attribute__((visibility("default")))
#endif
