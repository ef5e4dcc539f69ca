#include "title/title_store.h"

#include <atomic>

#include "platform/process_title.h"
#include "raii/py_mutex_guard.h"
#include "title/sequenced_title.h"

namespace {

// Written under the title lock, read without it.
SequencedTitle stored;

// Serialises every change to the stored title, the argument vector and the
// platform's title area (readers of the stored title need none). Nothing
// that runs under it calls back into Python.
PyMutex title_mutex{};

// Guarded by the title lock.
char **saved_argv = nullptr;

// Set while a title is being stored and shown, under the title lock. A child
// forked meanwhile by another thread (through the C library: os.fork() waits
// for the module's callers) finds it set, with the change half done.
std::atomic<bool> changing{false};

// Caller holds the title lock.
void store_and_show(const CutTitle &title) {
    changing.store(true, std::memory_order_relaxed);  // ordered by store()'s fence
    stored.store(title);
    // The platform gets the whole title; '%' in it is never read as a format.
    znv_platform_set_title(title.text(), title.length, saved_argv);
    changing.store(false, std::memory_order_release);
}

}  // namespace

void znv_save_argv(char **argv) {
    PyMutexGuard lock{title_mutex};
    saved_argv = argv;
}

void znv_init_title(const char *text) {
    const CutTitle title{text};
    PyMutexGuard lock{title_mutex};
    if (saved_argv == nullptr) {
        return;
    }
    store_and_show(title);
}

void znv_set_title(const char *text, std::size_t length) {
    const CutTitle title{text, length};
    PyMutexGuard lock{title_mutex};
    store_and_show(title);
}

std::size_t znv_get_title(char (&out)[TITLE_BUFFER_SIZE]) { return stored.load(out); }

void znv_title_store_after_fork() {
    title_mutex = PyMutex{};
    // A title another thread was storing stays half-stored, its sequence odd,
    // and every reader would wait for it for ever; a title it was showing is
    // half written where the platform shows it. The old title is gone and
    // the new one may be half made: the child's title is the empty one,
    // stored and shown.
    if (!changing.load(std::memory_order_relaxed)) {
        return;
    }
    changing.store(false, std::memory_order_relaxed);
    stored.settle_after_fork();
    stored.store(CutTitle{});
    znv_platform_clear_after_fork();
}
