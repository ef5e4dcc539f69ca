#pragma once

#include <cstddef>

#include "platform/freebsd/sysctl_call.h"

// The kernel's kern.ps_arg_cache_limit as `read` answers it, whether 8 bytes
// wide (an unsigned long on a 64-bit kernel) or 4 (a 32-bit kernel, or a
// 32-bit process's view), with a trace line saying the room it leaves a title
// beside a program name of `name_length` bytes. DEFAULT_PS_ARG_CACHE_LIMIT,
// with a trace line, when it can't be read.
std::size_t read_ps_arg_cache_limit(SysctlByName read, std::size_t name_length);
