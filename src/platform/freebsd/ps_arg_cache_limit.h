#pragma once

#include <cstddef>

// sysctlbyname's shape: the backend passes the C library's, unit tests one of
// their own.
using SysctlByName = int (*)(const char *name, void *value, std::size_t *size,
                             const void *new_value, std::size_t new_size);

// The kernel's kern.ps_arg_cache_limit as `read` answers it, whether 8 bytes
// wide (an unsigned long on a 64-bit kernel) or 4 (a 32-bit kernel, or a
// 32-bit process's view). DEFAULT_PS_ARG_CACHE_LIMIT, with a trace line,
// when it can't be read.
std::size_t read_ps_arg_cache_limit(SysctlByName read);
