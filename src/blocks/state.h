#pragma once

#include <Python.h>

#include <atomic>

#include "blocks/registry.h"

// The process's blocks in this interpreter, and the lock over them and over
// the bookkeeping of every `titled` object. Taken before the extension's
// title lock (inside its store), never while holding it.
struct ProcessBlocks {
    Registry registry;
    PyMutex mutex{};
    // The thread whose fork handler holds the lock across fork(), 0 when
    // none: fork handlers registered before ours run after it, in that
    // thread, and may run blocks of their own under the lock it holds.
    std::atomic<unsigned long> fork_holder{0};
};

// The module's state, one per interpreter that imports it.
struct BlocksState {
    PyTypeObject *titled = nullptr;
    PyTypeObject *thread_titled = nullptr;
    PyTypeObject *decorated = nullptr;
    PyTypeObject *step = nullptr;
    PyObject *done = nullptr;  // the awaitable of every __aenter__ and __aexit__ giving None
    PyTypeObject *thread_blocks = nullptr;
    // The extension's store and thread names, through which every title goes,
    // and its setters, which say why a title is refused.
    const TitleApi *title_api = nullptr;
    PyObject *setzentrave = nullptr;
    PyObject *setthreadtitle = nullptr;
    // A context variable: the blocks this thread or asyncio task entered
    // while their object already ran elsewhere (see titling.cpp).
    PyObject *entered = nullptr;
    // The key of each thread's registry in that thread's dictionary.
    PyObject *thread_key = nullptr;
    ProcessBlocks process;
};

// Holds the process blocks' lock for its scope, unless this thread's fork
// handler holds it already.
class ProcessLock {
public:
    ProcessLock(ProcessBlocks &blocks, unsigned long thread)
        : blocks_(blocks), locking_(blocks.fork_holder.load(std::memory_order_relaxed) != thread) {
        find_first_title(*blocks.registry.calls.api);
        if (locking_) {
            PyMutex_Lock(&blocks_.mutex);
        }
    }
    ~ProcessLock() {
        if (locking_) {
            PyMutex_Unlock(&blocks_.mutex);
        }
    }
    ProcessLock(const ProcessLock &) = delete;
    ProcessLock &operator=(const ProcessLock &) = delete;

private:
    ProcessBlocks &blocks_;
    bool locking_;
};

// The calling thread's registry of `thread_titled` blocks, made on first use
// and kept in the thread's dictionary, which `holder` keeps while it is used.
Registry *thread_registry(BlocksState &state, PyObject *&holder);

extern PyType_Spec thread_blocks_layout;
extern PyModuleDef blocks_module;
