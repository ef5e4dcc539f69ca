#pragma once

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "platform/linux/kernel_bounds.h"

// This test process's bounds as /proc/self/stat shows them, read here with
// the standard library rather than the module's own reader.
inline std::optional<KernelBounds> own_kernel_bounds() {
    std::ifstream file("/proc/self/stat");
    const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return parse_kernel_bounds(stat);
}
