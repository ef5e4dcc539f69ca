/*
 * Chooses how this kernel's /proc cmdline reads back a title: from the probe's answer when it
 * tells anything, else from the release's major and minor numbers, else the whole-area reading.
 */
#include "platform/linux/cmdline_defect.h"

#include <utility>

#include "common/decimal.h"

namespace {

std::optional<CmdlineReport> report_from_probe(std::string_view probe) {
    if (probe.empty() || probe == std::string_view("\0", 1)) {
        return CmdlineReport::title_up_to_zero;
    }
    if (probe.front() == '\0') {
        return CmdlineReport::whole_argument_area;
    }
    return std::nullopt;  // not the area that was written: tells nothing
}

}  // namespace

std::optional<bool> release_reads_whole_area(std::string_view release) {
    const std::optional<unsigned> major = take_decimal<unsigned>(release);
    // A release with no '.' after its major number, such as "6", gives no answer.
    if (!major || release.empty() || release.front() != '.') {
        return std::nullopt;
    }
    release.remove_prefix(1);
    const std::optional<unsigned> minor = take_decimal<unsigned>(release);
    if (!minor) {
        return std::nullopt;
    }
    // Pairs compare the major number first, then the minor: "5.2.1" gives (5, 2), which is inside
    // the range, while "5.3" is not.
    const std::pair version{*major, *minor};
    return version >= std::pair{4u, 18u} && version < std::pair{5u, 3u};
}

CmdlineReport decide_cmdline_report(std::optional<std::string_view> probe,
                                    const char *release) {
    if (probe) {
        if (const std::optional<CmdlineReport> report = report_from_probe(*probe)) {
            return *report;
        }
    }
    if (release != nullptr) {
        if (const std::optional<bool> whole = release_reads_whole_area(release)) {
            return *whole ? CmdlineReport::whole_argument_area : CmdlineReport::title_up_to_zero;
        }
    }
    return CmdlineReport::whole_argument_area;
}
