// The block objects, `titled` (the process's title) and `thread_titled` (the
// calling thread's): entering and leaving, by `with` and `async with`, and
// decorating.

#include "blocks/titling.h"

#include <cstddef>
#include <new>

#include "blocks/steps.h"
#include "raii/py_ref.h"

// A further block of an object that was running already.
struct Entry {
    Block block;  // first: a Block of an entry is the entry
    Titling *owner;
    Entry *next;
    // Recorded in the entering context's records, which tell apart the
    // object's blocks on leaving. Never reused, unlike an address.
    unsigned long long serial;
};

namespace {

std::atomic<unsigned long long> last_serial{0};

Titling *titling_of(Block &own) {
    return reinterpret_cast<Titling *>(reinterpret_cast<char *>(&own) - offsetof(Titling, own));
}

void hand_over(PyObject *object, PyObject *released) {
    if (released == nullptr) {
        Py_DECREF(object);
    } else if (PyList_Append(released, object) == 0) {
        Py_DECREF(object);
    } else {
        PyErr_Clear();  // kept for good, in a forked child short of memory
    }
}

void own_dropped(Block &block, PyObject *released) {
    Titling *owner = titling_of(block);
    owner->own_running = false;
    if (owner->kept_by_registry) {
        owner->kept_by_registry = false;
        hand_over(reinterpret_cast<PyObject *>(owner), released);
    }
}

void unlist(Entry *entry) {
    Entry **link = &entry->owner->more;
    while (*link != entry) {
        link = &(*link)->next;
    }
    *link = entry->next;
}

void entry_dropped(Block &block, PyObject *released) {
    auto *entry = reinterpret_cast<Entry *>(&block);
    unlist(entry);
    hand_over(reinterpret_cast<PyObject *>(entry->owner), released);
    PyMem_Free(entry);
}

// The context's records: nested pairs (serial, rest), innermost first, or
// None. Each asyncio task runs in a context of its own (and each thread), so
// tasks that share an object (`async with busy:`) each leave the block they
// entered.

int record(BlocksState &state, unsigned long long serial) {
    PyObject *records = nullptr;
    if (PyContextVar_Get(state.entered, nullptr, &records) < 0) {
        return -1;
    }
    PyRef rest{records};
    PyRef number{PyLong_FromUnsignedLongLong(serial)};
    if (!number) {
        return -1;
    }
    PyRef pushed{PyTuple_Pack(2, number.get(), rest.get())};
    if (!pushed) {
        return -1;
    }
    PyObject *token = PyContextVar_Set(state.entered, pushed.get());
    if (token == nullptr) {
        return -1;
    }
    Py_DECREF(token);
    return 0;
}

unsigned long long serial_of(PyObject *pair) {
    return PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(pair, 0));
}

// Of `owner`'s further blocks in `registry`, the newest this context
// recorded, or null; `depth` is where it stands in the records.
Entry *recorded_entry(Titling *owner, Registry &registry, PyObject *records, Py_ssize_t &depth) {
    depth = 0;
    for (PyObject *pair = records; pair != Py_None; pair = PyTuple_GET_ITEM(pair, 1), ++depth) {
        const unsigned long long serial = serial_of(pair);
        for (Entry *entry = owner->more; entry != nullptr; entry = entry->next) {
            if (entry->serial == serial && entry->block.registry == &registry) {
                return entry;
            }
        }
    }
    return nullptr;
}

// Takes the pair at `depth` off the context's records: the pairs above it
// are made anew, as other contexts (a task's, copied from its creator's) may
// share them. Should memory run out, the stale serial stays: it matches no
// running block.
void forget(BlocksState &state, PyObject *records, Py_ssize_t depth) {
    PyRef above{PyTuple_New(depth)};
    if (!above) {
        PyErr_Clear();
        return;
    }
    PyObject *pair = records;
    for (Py_ssize_t i = 0; i < depth; ++i, pair = PyTuple_GET_ITEM(pair, 1)) {
        PyTuple_SET_ITEM(above.get(), i, Py_NewRef(PyTuple_GET_ITEM(pair, 0)));
    }
    PyRef rest{Py_NewRef(PyTuple_GET_ITEM(pair, 1))};
    for (Py_ssize_t i = depth - 1; i >= 0 && rest; --i) {
        rest.reset(PyTuple_Pack(2, PyTuple_GET_ITEM(above.get(), i), rest.get()));
    }
    PyObject *token = rest ? PyContextVar_Set(state.entered, rest.get()) : nullptr;
    if (token == nullptr) {
        PyErr_Clear();
        return;
    }
    Py_DECREF(token);
}

int enter_owner(Titling *self, Registry &registry, unsigned long thread, Releases &releases) {
    if (check_titled(self) < 0) {
        return -1;
    }
    if (!self->own_running) {
        if (registry_enter(registry, self->own, self->title, thread, releases) < 0) {
            return -1;
        }
        // Not kept alive by its block: an object freed while its block runs
        // ends the block (titling_finalize).
        self->own.dropped = own_dropped;
        self->own_running = true;
        return 0;
    }
    // Running already: this block is told apart by the entering context's
    // records. Made before the title changes, so that a failure changes
    // nothing.
    auto *entry = static_cast<Entry *>(PyMem_Malloc(sizeof(Entry)));
    if (entry == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    new (entry) Entry{Block{}, self, self->more, ++last_serial};
    if (record(*self->state, entry->serial) < 0) {
        PyMem_Free(entry);
        return -1;
    }
    if (registry_enter(registry, entry->block, self->title, thread, releases) < 0) {
        PyMem_Free(entry);  // its serial stays recorded, matching nothing
        return -1;
    }
    entry->block.dropped = entry_dropped;
    self->more = entry;
    Py_INCREF(self);
    return 0;
}

int leave_owner(Titling *self, Registry &registry, unsigned long /*thread*/, Releases &releases) {
    // Of the object's blocks in this registry, the one this thread or task
    // entered last: the newest recorded in this context, else the one entered
    // while no other of the object's ran, else the newest.
    Entry *entry = nullptr;
    if (self->more != nullptr) {
        PyObject *records = nullptr;
        if (PyContextVar_Get(self->state->entered, nullptr, &records) < 0) {
            return -1;
        }
        PyRef held{records};
        Py_ssize_t depth = 0;
        entry = recorded_entry(self, registry, records, depth);
        if (entry != nullptr) {
            forget(*self->state, records, depth);
        } else if (!self->own_running || self->own.registry != &registry) {
            entry = self->more;
            while (entry != nullptr && entry->block.registry != &registry) {
                entry = entry->next;
            }
        }
    }
    Block *block = entry != nullptr ? &entry->block : &self->own;
    if (block->registry != &registry || (entry == nullptr && !self->own_running)) {
        PyErr_Format(PyExc_RuntimeError, "%s(%R) left where it was not entered",
                     Py_TYPE(self)->tp_name, self->title != nullptr ? self->title : Py_None);
        return -1;
    }
    registry_leave(*block, releases);
    if (entry != nullptr) {
        unlist(entry);
        PyMem_Free(entry);
        releases.add(reinterpret_cast<PyObject *>(self));  // each entry keeps its object
    } else {
        self->own_running = false;
        if (self->kept_by_registry) {
            self->kept_by_registry = false;
            releases.add(reinterpret_cast<PyObject *>(self));
        }
    }
    return 0;
}

// Runs `step` on `self` under the lock its registry needs: the process
// blocks' lock for a titled object; for a thread_titled object, whose
// bookkeeping threads share though each has its own registry, the object's
// critical section (in a build with the GIL, which serialises it, nothing).
template <typename Step>
int with_registry(Titling *self, Step step) {
    Releases releases;  // released after the lock
    const unsigned long thread = PyThread_get_thread_ident();
    if (!self->thread) {
        ProcessLock lock{self->state->process, thread};
        return step(self, self->state->process.registry, thread, releases);
    }
    PyObject *holder = nullptr;
    Registry *registry = thread_registry(*self->state, holder);
    PyRef held{holder};
    if (registry == nullptr) {
        return -1;
    }
    int status = 0;
    Py_BEGIN_CRITICAL_SECTION(reinterpret_cast<PyObject *>(self));
    status = step(self, *registry, thread, releases);
    Py_END_CRITICAL_SECTION();
    return status;
}

}  // namespace

PyObject *titling_enter(PyObject *self, PyObject * /*unused*/) {
    if (with_registry(reinterpret_cast<Titling *>(self), enter_owner) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *titling_exit(PyObject *self, PyObject *const * /*args*/, Py_ssize_t nargs) {
    if (nargs != 3) {
        PyErr_Format(PyExc_TypeError, "__exit__() takes 3 arguments (%zd given)", nargs);
        return nullptr;
    }
    if (with_registry(reinterpret_cast<Titling *>(self), leave_owner) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

namespace {

// `async with`: entering and leaving are done by the call, as `async with`
// awaits its result at once, with nothing in between that could run a
// signal handler; the awaitable returned is done already. A subclass's own
// __enter__ and __exit__ are called as methods.
PyObject *titling_aenter(PyObject *self, PyObject * /*unused*/) {
    BlocksState &state = *reinterpret_cast<Titling *>(self)->state;
    PyObject *entered = Py_IS_TYPE(self, state.titled) || Py_IS_TYPE(self, state.thread_titled)
                            ? titling_enter(self, nullptr)
                            : PyObject_CallMethod(self, "__enter__", nullptr);
    return done_step(state.step, state.done, entered);
}

PyObject *titling_aexit(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 3) {
        PyErr_Format(PyExc_TypeError, "__aexit__() takes 3 arguments (%zd given)", nargs);
        return nullptr;
    }
    BlocksState &state = *reinterpret_cast<Titling *>(self)->state;
    PyObject *left = Py_IS_TYPE(self, state.titled) || Py_IS_TYPE(self, state.thread_titled)
                         ? titling_exit(self, args, nargs)
                         : PyObject_CallMethod(self, "__exit__", "OOO", args[0], args[1], args[2]);
    return done_step(state.step, state.done, left);
}

// Decorating is Python's (setzentrave._decorating), imported by the first
// decoration; it wraps a plain function in the type of decorated.cpp, whose
// calls enter and leave here without a Python call.
PyObject *titling_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    PyObject *function = nullptr;
    static const char *const keywords[] = {"function", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:__call__", const_cast<char **>(keywords),
                                     &function)) {
        return nullptr;
    }
    PyRef decorating{PyImport_ImportModule("setzentrave._decorating")};
    if (!decorating) {
        return nullptr;
    }
    auto *wrapper =
        reinterpret_cast<PyObject *>(reinterpret_cast<Titling *>(self)->state->decorated);
    return PyObject_CallMethod(decorating.get(), "decorate", "OOO", self, function, wrapper);
}

// The title is given to __init__, so that a subclass's __init__ can pass on
// one of its own making.
int titling_init(PyObject *object, PyObject *args, PyObject *kwargs) {
    auto *self = reinterpret_cast<Titling *>(object);
    PyObject *title = nullptr;
    static const char *const keywords[] = {"title", nullptr};
    const char *format = self->thread ? "O:thread_titled" : "O:titled";
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char **>(keywords), &title)) {
        return -1;
    }
    Py_XSETREF(self->title, Py_NewRef(title));
    return 0;
}

PyObject *titling_new(PyTypeObject *type, PyObject * /*args*/, PyObject * /*kwargs*/) {
    PyObject *module = PyType_GetModuleByDef(type, &blocks_module);
    if (module == nullptr) {
        return nullptr;
    }
    auto *state = static_cast<BlocksState *>(PyModule_GetState(module));
    PyObject *object = type->tp_alloc(type, 0);
    if (object == nullptr) {
        return nullptr;
    }
    auto *self = reinterpret_cast<Titling *>(object);
    self->state = state;
    self->thread = PyType_IsSubtype(type, state->thread_titled) != 0;
    new (&self->own) Block{};
    return object;
}

// `titled(title)` as one call: no tuple of arguments made, then parsed. Any
// other call goes the usual way, through __new__ and __init__.
PyObject *titling_vectorcall(PyObject *callable, PyObject *const *args, std::size_t nargsf,
                             PyObject *kwnames) {
    auto *type = reinterpret_cast<PyTypeObject *>(callable);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs == 1 && kwnames == nullptr) {
        // Only the two types themselves come here (a subclass has its own
        // way in): their module is the type's.
        auto *state = static_cast<BlocksState *>(PyType_GetModuleState(type));
        PyObject *object = type->tp_alloc(type, 0);
        if (object == nullptr) {
            return nullptr;
        }
        auto *self = reinterpret_cast<Titling *>(object);
        self->title = Py_NewRef(args[0]);
        self->state = state;
        self->thread = type == state->thread_titled;
        new (&self->own) Block{};
        return object;
    }
    PyRef packed{PyTuple_New(nargs)};
    if (!packed) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        PyTuple_SET_ITEM(packed.get(), i, Py_NewRef(args[i]));
    }
    PyRef kwargs;
    if (kwnames != nullptr) {
        kwargs.reset(PyDict_New());
        for (Py_ssize_t i = 0; kwargs && i < PyTuple_GET_SIZE(kwnames); ++i) {
            if (PyDict_SetItem(kwargs.get(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0) {
                kwargs.reset();
            }
        }
        if (!kwargs) {
            return nullptr;
        }
    }
    PyRef object{titling_new(type, packed.get(), kwargs.get())};
    if (!object || titling_init(object.get(), packed.get(), kwargs.get()) < 0) {
        return nullptr;
    }
    return object.release();
}

PyObject *titling_title(PyObject *object, void * /*closure*/) {
    auto *self = reinterpret_cast<Titling *>(object);
    if (check_titled(self) < 0) {
        return nullptr;
    }
    return Py_NewRef(self->title);
}

// An object freed while its own block runs ends that block, as leaving it
// would: so does one whose `with` was left by an exception raised between
// __enter__ and the block (a signal handler's, which an interpreter may run
// as __enter__ returns), once the frame lets go of it. A thread_titled block
// can only be ended by its own thread: freed on another, the object is kept
// for its registry, until that thread leaves or ends. (Further blocks of an
// object entered again keep it alive while they run.)
void titling_finalize(PyObject *object) {
    auto *self = reinterpret_cast<Titling *>(object);
    if (!self->own_running) {
        return;
    }
    Releases releases;
    if (!self->thread) {
        ProcessLock lock{self->state->process, PyThread_get_thread_ident()};
        registry_leave(self->own, releases);
        self->own_running = false;
        return;
    }
    // (The interpreter keeps any exception being raised aside meanwhile.)
    PyObject *holder = nullptr;
    Registry *mine = thread_registry(*self->state, holder);
    PyRef held{holder};
    if (mine == nullptr) {
        PyErr_Clear();
    }
    if (self->own.registry == mine) {
        registry_leave(self->own, releases);
        self->own_running = false;
    } else {
        self->kept_by_registry = true;
        Py_INCREF(object);  // resurrected, for good
    }
}

void titling_dealloc(PyObject *object) {
    if (PyObject_CallFinalizerFromDealloc(object) < 0) {
        return;  // kept for a running block
    }
    PyTypeObject *type = Py_TYPE(object);
    Py_XDECREF(reinterpret_cast<Titling *>(object)->title);
    type->tp_free(object);
    Py_DECREF(type);
}

PyMethodDef titling_methods[] = {
    {"__enter__", titling_enter, METH_NOARGS, nullptr},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(titling_exit)),
     METH_FASTCALL, nullptr},
    {"__aenter__", titling_aenter, METH_NOARGS, nullptr},
    {"__aexit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(titling_aexit)),
     METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef titling_getset[] = {
    {"title", titling_title, nullptr, "The title the blocks show.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char titled_doc[] =
    "titled(title) -- Title the process for the length of a block.\n"
    "\n"
    "As ``with titled(title):``, ``async with titled(title):`` or the decorator\n"
    "``@titled(title)`` (on a coroutine function, from the coroutine's first\n"
    "step until it returns, raises or is cancelled). While blocks run, on any\n"
    "threads and tasks, the process shows the title of the one entered most\n"
    "recently that still runs; once all have ended, the title from before the\n"
    "first of them. Nested blocks in one thread or task restore in order, and an\n"
    "exception leaving a block goes on unchanged.\n"
    "\n"
    "``setzentrave`` called while blocks run retitles the block being shown, for\n"
    "as long as it runs. A title ``setzentrave`` refuses raises its exception on\n"
    "entering, before the block or the decorated function runs, and leaves the\n"
    "title as it was; so does a current title that cannot be read as text (a\n"
    "command line that is not UTF-8), which could not be set back. Generator\n"
    "functions are refused: use a ``with`` block inside them.";

const char thread_titled_doc[] =
    "thread_titled(title) -- Name the calling thread for the length of a block.\n"
    "\n"
    "As ``with thread_titled(title):``, ``async with thread_titled(title):`` or the\n"
    "decorator ``@thread_titled(title)``, which treats coroutine and generator\n"
    "functions as ``titled`` does. Each thread follows the rule of ``titled``\n"
    "for its own blocks (the asyncio tasks of an event loop share its thread):\n"
    "while they run, the thread bears the name of the one entered most recently\n"
    "that still runs; once all have ended, the name it had before the first.\n"
    "``setthreadtitle`` called while they run renames the block being shown. A\n"
    "name ``setthreadtitle`` refuses raises its exception on entering and leaves\n"
    "the name as it was; so does a current name that is not UTF-8 (given by\n"
    "other code), which could not be set back.";

PyType_Slot titled_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(titling_new)},
    {Py_tp_init, reinterpret_cast<void *>(titling_init)},
    {Py_tp_dealloc, reinterpret_cast<void *>(titling_dealloc)},
    {Py_tp_finalize, reinterpret_cast<void *>(titling_finalize)},
    {Py_tp_call, reinterpret_cast<void *>(titling_call)},
    {Py_tp_methods, titling_methods},
    {Py_tp_getset, titling_getset},
    {Py_tp_doc, const_cast<char *>(titled_doc)},
    {0, nullptr},
};

PyType_Slot thread_titled_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(titling_new)},
    {Py_tp_init, reinterpret_cast<void *>(titling_init)},
    {Py_tp_dealloc, reinterpret_cast<void *>(titling_dealloc)},
    {Py_tp_finalize, reinterpret_cast<void *>(titling_finalize)},
    {Py_tp_call, reinterpret_cast<void *>(titling_call)},
    {Py_tp_methods, titling_methods},
    {Py_tp_getset, titling_getset},
    {Py_tp_doc, const_cast<char *>(thread_titled_doc)},
    {0, nullptr},
};

}  // namespace

PyType_Spec titled_layout = {
    "setzentrave.titled",
    sizeof(Titling),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE,
    titled_slots,
};

PyType_Spec thread_titled_layout = {
    "setzentrave.thread_titled",
    sizeof(Titling),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE,
    thread_titled_slots,
};

void construct_by_vectorcall(PyTypeObject *type) { type->tp_vectorcall = titling_vectorcall; }

int check_titled(Titling *owner) {
    if (owner->title != nullptr) {
        return 0;
    }
    PyErr_Format(PyExc_TypeError, "%s() was never given a title", Py_TYPE(owner)->tp_name);
    return -1;
}

Registry *owner_registry(Titling *owner, PyObject *&holder) {
    return owner->thread ? thread_registry(*owner->state, holder) : &owner->state->process.registry;
}

int enter_anonymous(Titling *owner, Registry &registry, Block &block) {
    Releases releases;
    const unsigned long thread = PyThread_get_thread_ident();
    if (owner->thread) {
        return registry_enter(registry, block, owner->title, thread, releases);
    }
    ProcessLock lock{owner->state->process, thread};
    return registry_enter(registry, block, owner->title, thread, releases);
}

void leave_anonymous(Titling *owner, Block &block) {
    Releases releases;
    if (owner->thread) {
        registry_leave(block, releases);
        return;
    }
    ProcessLock lock{owner->state->process, PyThread_get_thread_ident()};
    registry_leave(block, releases);
}
