#pragma once

#include <Python.h>

#include "blocks/registry.h"
#include "blocks/state.h"

struct Entry;

// A `titled` or `thread_titled` object. Entered while it runs nowhere else,
// its block is the one inside it; entered again meanwhile (one object shared
// by threads or tasks), each further block is an entry of its own.
struct Titling {
    PyObject_HEAD
    PyObject *title;  // null until initialised
    BlocksState *state;
    bool thread;  // a thread_titled: the calling thread's registry
    bool own_running;
    // The own block's registry keeps the object alive: it was freed while
    // its block ran in another thread's registry, which no other thread may
    // change (see titling_finalize).
    bool kept_by_registry;
    Block own;
    Entry *more;  // the further blocks running, newest first
};

// __enter__ and __exit__ (the latter with its three arguments).
PyObject *titling_enter(PyObject *self, PyObject *unused);
PyObject *titling_exit(PyObject *self, PyObject *const *args, Py_ssize_t nargs);

// Raises unless `owner` was given a title (a subclass may not have passed
// one on).
int check_titled(Titling *owner);

// Enters a block of `owner`'s title in `registry` that no object keeps: a
// decorated call's, ended by leave_anonymous before the call returns.
int enter_anonymous(Titling *owner, Registry &registry, Block &block);
void leave_anonymous(Titling *owner, Block &block);

// The registry `owner`'s blocks go to: the process's, or the calling
// thread's (kept alive by `holder`).
Registry *owner_registry(Titling *owner, PyObject *&holder);

extern PyType_Spec titled_layout;
extern PyType_Spec thread_titled_layout;

// Makes `type` (one of the two above) build its objects without parsing a
// tuple when called with the title alone.
void construct_by_vectorcall(PyTypeObject *type);
