#include "blocks/registry.h"

namespace {

void link_newest(Registry &registry, Block &block) {
    block.older = registry.newest;
    block.newer = nullptr;
    if (registry.newest != nullptr) {
        registry.newest->newer = &block;
    } else {
        registry.oldest = &block;
    }
    registry.newest = &block;
}

void unlink(Registry &registry, Block &block) {
    (block.older != nullptr ? block.older->newer : registry.oldest) = block.newer;
    (block.newer != nullptr ? block.newer->older : registry.newest) = block.older;
    block.older = block.newer = nullptr;
    block.registry = nullptr;
}

// Shows the title the rule gives: the newest block's, or once none runs, the
// one from before them.
int show_newest(Registry &registry, Releases &releases) {
    Block *newest = registry.newest;
    const int status = title_write(registry.calls, newest != nullptr ? newest->title : registry.before);
    releases.add(registry.shown);
    registry.shown = status == 0 && newest != nullptr ? Py_NewRef(newest->title) : nullptr;
    return status;
}

void forget_before_once_idle(Registry &registry, Releases &releases) {
    if (registry.newest == nullptr) {
        releases.add(registry.before);
        releases.add(registry.shown);
        registry.before = registry.shown = nullptr;
    }
}

}  // namespace

int registry_enter(Registry &registry, Block &block, PyObject *title, unsigned long thread,
                   Releases &releases) {
    PyObject *now = title_read(registry.calls);
    if (now == nullptr) {
        return -1;
    }
    releases.add(now);
    const bool idle = registry.newest == nullptr;
    // Set directly since the last block began or ended: that retitled the
    // newest block, for as long as it runs.
    const bool retitled = !idle && registry.shown != nullptr &&
                          PyUnicode_Compare(now, PyTuple_GET_ITEM(registry.shown, 0)) != 0;
    if (idle || retitled) {
        PyObject *kept = PyTuple_Pack(1, now);
        if (kept == nullptr) {
            return -1;
        }
        // Kept before the setter runs: if it refuses the title, this is still
        // the current one, and no block reads it until the next one enters.
        PyObject *&slot = idle ? registry.before : registry.newest->title;
        releases.add(slot);
        slot = kept;
        if (retitled) {
            releases.add(registry.shown);
            registry.shown = Py_NewRef(kept);
        }
    }
    if (title_write(registry.calls, title) < 0) {
        return -1;
    }
    block.title = Py_NewRef(title);
    block.thread = thread;
    block.registry = &registry;
    link_newest(registry, block);
    releases.add(registry.shown);
    registry.shown = Py_NewRef(title);
    return 0;
}

int registry_leave(Block &block, Releases &releases) {
    Registry &registry = *block.registry;
    const bool was_newest = &block == registry.newest;
    unlink(registry, block);
    releases.add(block.title);
    block.title = nullptr;
    // A later block's title stays shown; the newest's goes to the block
    // entered before it, or to the title from before them all.
    const int status = was_newest ? show_newest(registry, releases) : 0;
    forget_before_once_idle(registry, releases);
    return status;
}

int registry_keep_only(Registry &registry, unsigned long thread) {
    Block *const shown_block = registry.newest;
    // Released once the list is whole again: a release may run a finalizer.
    PyObject *released = PyList_New(0);
    for (Block *block = registry.oldest; block != nullptr;) {
        Block *const newer = block->newer;
        if (block->thread != thread) {
            unlink(registry, *block);
            PyObject *title = block->title;
            block->title = nullptr;
            if (block->dropped != nullptr) {
                block->dropped(*block, released);
            }
            if (released != nullptr && PyList_Append(released, title) == 0) {
                Py_DECREF(title);
            } else {
                PyErr_Clear();  // kept for good: a few bytes, in a child short of memory
            }
        }
        block = newer;
    }
    int status = 0;
    Releases releases;
    if (registry.newest != shown_block) {
        status = show_newest(registry, releases);
    }
    forget_before_once_idle(registry, releases);
    Py_XDECREF(released);
    return status;
}

void registry_clear(Registry &registry) {
    while (registry.newest != nullptr) {
        Block &block = *registry.newest;
        unlink(registry, block);
        PyObject *title = block.title;
        block.title = nullptr;
        if (block.dropped != nullptr) {
            block.dropped(block, nullptr);
        }
        Py_DECREF(title);
    }
    Py_CLEAR(registry.before);
    Py_CLEAR(registry.shown);
}
