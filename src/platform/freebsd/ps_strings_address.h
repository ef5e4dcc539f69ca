#pragma once

#include "platform/freebsd/sysctl_call.h"

// elf_aux_info's shape: the backend passes the C library's, unit tests one of
// their own.
using ElfAuxInfo = int (*)(int aux, void *value, int size);

// AT_PS_STRINGS in FreeBSD's <sys/elf_common.h>, for the unit tests that
// run elsewhere; initial_stack.cpp checks it against the header.
inline constexpr int PS_STRINGS_AUX = 32;

// The address of the kernel's ps_strings record (see ps_strings_record.h):
// the auxiliary vector has it since FreeBSD 13; before, the kern.ps_strings
// sysctl answers it for the calling process. Null when neither does.
const void *ps_strings_address(ElfAuxInfo aux_info, SysctlByName sysctl);
