#pragma once

#include <optional>

#include "platform/linux/kernel_bounds.h"

// What the kernel recorded at exec about this process's strings, as
// /proc/self/stat shows it: the bounds, or what kept them from being had.
struct KernelRecord {
    std::optional<KernelBounds> bounds;
    // Without bounds, why, as a trace line tells it: "no /proc/self/stat",
    // "can't read /proc/self/stat" or "no argument bounds in /proc/self/stat".
    const char *missing;
};

// The record, read once, at the first title, by whichever needs it first:
// the walk, for its window, or the first title's write, for the area. Both
// get the same answer. Only the process itself moves the bounds (prctl's
// PR_SET_MM, with CAP_SYS_RESOURCE), which the module never asks for.
// Callers hold the setup lock or the title lock; a call that finds the read
// begun and not finished (a child forked by another thread meanwhile) reads
// on its own.
KernelRecord kernel_record();
