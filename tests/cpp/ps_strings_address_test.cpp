/*
 * Tests that ps_strings_address asks the auxiliary vector first and falls back to the
 * kern.ps_strings sysctl only when that has no answer, using fakes of both calls whose answers and
 * call count the helper sets before each lookup.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "platform/freebsd/ps_strings_address.h"

namespace {

// A kernel whose auxiliary vector has the record's address or not (FreeBSD
// 12 and before), and whose kern.ps_strings answers it or not.
void *aux_record = nullptr;
unsigned long sysctl_record = 0;
int sysctl_calls = 0;

int fake_elf_aux_info(int aux, void *value, int size) {
    // This fake answers with an error number as its return value and leaves errno alone, unlike
    // the sysctl fake below.
    if (aux != PS_STRINGS_AUX || aux_record == nullptr || size != sizeof aux_record) {
        return ENOENT;
    }
    std::memcpy(value, &aux_record, sizeof aux_record);
    return 0;
}

int fake_sysctlbyname(const char *name, void *value, std::size_t *size, const void *new_value,
                      std::size_t /*new_size*/) {
    ++sysctl_calls;
    if (std::strcmp(name, "kern.ps_strings") != 0 || new_value != nullptr ||
        sysctl_record == 0 || *size < sizeof sysctl_record) {
        errno = ENOENT;
        return -1;
    }
    std::memcpy(value, &sysctl_record, sizeof sysctl_record);
    *size = sizeof sysctl_record;
    return 0;
}

const void *address(void *from_aux, unsigned long from_sysctl) {
    aux_record = from_aux;
    sysctl_record = from_sysctl;
    // Reset so each lookup's count shows only its own calls.
    sysctl_calls = 0;
    return ps_strings_address(fake_elf_aux_info, fake_sysctlbyname);
}

}  // namespace

TEST(PsStringsAddress, TheAuxiliaryVectorFirstElseTheSysctl) {
    int record = 0;
    EXPECT_EQ(address(&record, 0x7fff'fff0'0000), &record);
    // An address from the auxiliary vector means the sysctl is never asked.
    EXPECT_EQ(sysctl_calls, 0);
    EXPECT_EQ(address(nullptr, 0x7fff'fff0'0000), reinterpret_cast<const void *>(0x7fff'fff0'0000));
    EXPECT_EQ(sysctl_calls, 1);
    EXPECT_EQ(address(nullptr, 0), nullptr);  // neither answers
}
