#include "platform/linux/kernel_record.h"

#include <atomic>
#include <cerrno>
#include <string_view>

#include "platform/linux/proc_self_file.h"

namespace {

enum class Kept { not_read, reading, read };

std::atomic<Kept> kept{Kept::not_read};
KernelRecord record{};  // written once, before `kept` becomes read

KernelRecord read_record() {
    char text[4096];
    const std::optional<std::string_view> stat = read_proc_self("stat", text, sizeof text);
    if (!stat) {
        return {std::nullopt,
                errno == ENOENT ? "no /proc/self/stat" : "can't read /proc/self/stat"};
    }
    const std::optional<KernelBounds> bounds = parse_kernel_bounds(*stat);
    if (!bounds) {
        return {std::nullopt, "no argument bounds in /proc/self/stat"};
    }
    return {bounds, nullptr};
}

}  // namespace

KernelRecord kernel_record() {
    Kept state = Kept::not_read;
    if (kept.compare_exchange_strong(state, Kept::reading, std::memory_order_acquire)) {
        record = read_record();
        kept.store(Kept::read, std::memory_order_release);
        return record;
    }
    // The exchange left in `state` what it found.
    return state == Kept::read ? record : read_record();
}
