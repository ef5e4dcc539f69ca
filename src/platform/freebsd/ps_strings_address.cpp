/*
 * Finds the ps_strings record from the auxiliary vector, else from the kern.ps_strings sysctl;
 * null when neither answers.
 */
#include "platform/freebsd/ps_strings_address.h"

const void *ps_strings_address(ElfAuxInfo aux_info, SysctlByName sysctl) {
    void *record = nullptr;
    if (aux_info(PS_STRINGS_AUX, &record, sizeof record) == 0 && record != nullptr) {
        return record;
    }
    unsigned long address = 0;
    std::size_t size = sizeof address;
    // An answer of any width other than an unsigned long's is not taken.
    if (sysctl("kern.ps_strings", &address, &size, nullptr, 0) == 0 && size == sizeof address) {
        return reinterpret_cast<const void *>(address);
    }
    return nullptr;
}
