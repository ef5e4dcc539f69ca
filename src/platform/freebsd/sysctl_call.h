#pragma once

#include <cstddef>

// sysctlbyname's shape: the backend passes the C library's, unit tests one of
// their own.
using SysctlByName = int (*)(const char *name, void *value, std::size_t *size,
                             const void *new_value, std::size_t new_size);
