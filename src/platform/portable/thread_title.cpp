#include "platform/thread_title.h"

#include <cstring>

#include "common/utf8_prefix.h"

// Thread names where the system keeps them: macOS (pthread_setname_np names
// only the calling thread) and Windows 10 1607 and later (a thread's
// description, UTF-16, which debuggers and crash dumps show). Elsewhere a
// name is accepted and the name read back is empty.

#if defined(__APPLE__)

#include <pthread.h>

#include <cerrno>

#include "debug/trace.h"

void thread_title_set_hook(const char *title) {
    char name[THREAD_TITLE_BUFFER_SIZE] = {};
    std::memcpy(name, title, utf8_prefix_within(title, THREAD_TITLE_BUFFER_SIZE - 1));
    if (const int error = pthread_setname_np(name); error != 0) {
        znv_debug("naming the thread failed: errno %d", error);
    }
}

void thread_title_get_hook(char *buffer) {
    // The name may have been given by other code, up to 63 bytes: read it
    // whole, then keep what the module's names hold, before a character.
    char name[64] = {};
    if (const int error = pthread_getname_np(pthread_self(), name, sizeof name); error != 0) {
        znv_debug("reading the thread name failed: errno %d", error);
        return;
    }
    name[sizeof name - 1] = '\0';
    std::memcpy(buffer, name, utf8_prefix_within(name, THREAD_TITLE_BUFFER_SIZE - 1));
}

#elif defined(_WIN32)

#include <windows.h>

#include <cstdlib>

#include "debug/trace.h"
#include "raii/heap_ptr.h"

namespace {

using SetDescription = HRESULT(WINAPI *)(HANDLE, PCWSTR);
using GetDescription = HRESULT(WINAPI *)(HANDLE, PWSTR *);

// Looked up at each call: kernel32 is never unloaded, and older Windows
// lacks both calls, which must not stop the module from loading there.
FARPROC kernel32_call(const char *name) {
    const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    return kernel32 != nullptr ? GetProcAddress(kernel32, name) : nullptr;
}

template <typename Call>
Call lookup(const char *name) {
    return reinterpret_cast<Call>(reinterpret_cast<void (*)()>(kernel32_call(name)));
}

}  // namespace

void thread_title_set_hook(const char *title) {
    const auto set = lookup<SetDescription>("SetThreadDescription");
    if (set == nullptr) {
        return;  // before Windows 10 1607: threads have no names
    }
    // 15 bytes of UTF-8 are at most 15 UTF-16 units.
    wchar_t name[THREAD_TITLE_BUFFER_SIZE] = {};
    const int length = static_cast<int>(utf8_prefix_within(title, THREAD_TITLE_BUFFER_SIZE - 1));
    if (length > 0 &&
        MultiByteToWideChar(CP_UTF8, 0, title, length, name, THREAD_TITLE_BUFFER_SIZE - 1) == 0) {
        znv_debug("naming the thread failed: error %lu", GetLastError());
        return;
    }
    if (const HRESULT result = set(GetCurrentThread(), name); FAILED(result)) {
        znv_debug("naming the thread failed: error %ld", static_cast<long>(result));
    }
}

void thread_title_get_hook(char *buffer) {
    const auto get = lookup<GetDescription>("GetThreadDescription");
    if (get == nullptr) {
        return;
    }
    PWSTR description = nullptr;
    if (const HRESULT result = get(GetCurrentThread(), &description); FAILED(result)) {
        znv_debug("reading the thread name failed: error %ld", static_cast<long>(result));
        return;
    }
    // Another program's name may be of any length: converted whole, then cut
    // before a character like the module's own.
    const int size = WideCharToMultiByte(CP_UTF8, 0, description, -1, nullptr, 0, nullptr, nullptr);
    HeapPtr<char> name{size > 0 ? static_cast<char *>(std::malloc(static_cast<std::size_t>(size)))
                                : nullptr};
    if (name &&
        WideCharToMultiByte(CP_UTF8, 0, description, -1, name.get(), size, nullptr, nullptr) > 0) {
        std::memcpy(buffer, name.get(),
                    utf8_prefix_within(name.get(), THREAD_TITLE_BUFFER_SIZE - 1));
    }
    LocalFree(description);
}

#else

void thread_title_set_hook(const char * /*title*/) {}

void thread_title_get_hook(char * /*buffer*/) {}

#endif
