// The process blocks across fork(). The lock is taken by a handler that
// os.fork() runs before it forks, while the other threads still run, and
// not by one the C library runs inside fork(): by then a free-threaded
// interpreter has stopped every other thread, and one of them may have been
// handed the lock while it waited; taking it there would wait for ever. So
// only forks through the interpreter (os.fork, and what is built on it) are
// covered, which are the only ones after which the child runs Python. The
// extension's own handler, inside fork(), frees its title lock in the child
// before these run.

#include "blocks/fork_hooks.h"

#include "blocks/state.h"
#include "raii/py_ref.h"

namespace {

ProcessBlocks &process_blocks(PyObject *module) {
    return static_cast<BlocksState *>(PyModule_GetState(module))->process;
}

PyObject *before_fork(PyObject *module, PyObject * /*unused*/) {
    ProcessBlocks &blocks = process_blocks(module);
    PyMutex_Lock(&blocks.mutex);
    blocks.fork_holder.store(PyThread_get_thread_ident(), std::memory_order_relaxed);
    Py_RETURN_NONE;
}

PyObject *after_fork_in_parent(PyObject *module, PyObject * /*unused*/) {
    ProcessBlocks &blocks = process_blocks(module);
    blocks.fork_holder.store(0, std::memory_order_relaxed);
    PyMutex_Unlock(&blocks.mutex);
    Py_RETURN_NONE;
}

// Only the forking thread runs on in the child: the other threads' blocks
// never end there. They are dropped, and the title goes to what is left.
PyObject *after_fork_in_child(PyObject *module, PyObject * /*unused*/) {
    ProcessBlocks &blocks = process_blocks(module);
    blocks.fork_holder.store(0, std::memory_order_relaxed);
    blocks.mutex = PyMutex{};
    registry_keep_only(blocks.registry, PyThread_get_thread_ident());
    Py_RETURN_NONE;
}

PyMethodDef hooks[] = {
    {"before", before_fork, METH_NOARGS, nullptr},
    {"after_in_parent", after_fork_in_parent, METH_NOARGS, nullptr},
    {"after_in_child", after_fork_in_child, METH_NOARGS, nullptr},
};

}  // namespace

int watch_forks_for_blocks(PyObject *module) {
    PyRef os{PyImport_ImportModule("os")};
    if (!os) {
        return -1;
    }
    PyObject *found = nullptr;
    if (PyObject_GetOptionalAttrString(os.get(), "register_at_fork", &found) < 0) {
        return -1;
    }
    PyRef register_at_fork{found};
    if (!register_at_fork) {
        return 0;  // no fork() here
    }
    PyRef kwargs{PyDict_New()};
    if (!kwargs) {
        return -1;
    }
    for (PyMethodDef &hook : hooks) {
        PyRef function{PyCFunction_NewEx(&hook, module, nullptr)};
        if (!function || PyDict_SetItemString(kwargs.get(), hook.ml_name, function.get()) < 0) {
            return -1;
        }
    }
    PyRef args{PyTuple_New(0)};
    if (!args) {
        return -1;
    }
    PyRef none{PyObject_Call(register_at_fork.get(), args.get(), kwargs.get())};
    return none ? 0 : -1;
}
