/*
 * Wraps a function so that each call runs inside an anonymous block of the titled or thread_titled
 * object that decorated it. decorated_new checks the block's type and stores block, function and
 * coroutine_of. Every call then goes through decorated_call: it finds the owner's registry, enters
 * a Block kept on the C stack, calls the function and leaves the block. An exact coroutine that
 * comes back is handed to coroutine_of.
 */
#include "blocks/decorated.h"

#include <cstddef>

#include "blocks/titling.h"
#include "raii/py_ref.h"

namespace {

struct Decorated {
    PyObject_HEAD
    PyObject *block;  // the decorating titled or thread_titled object
    PyObject *function;
    PyObject *coroutine_of;
    // Found through __vectorcalloffset__, so that calls reach decorated_call without building the
    // tuple and dict that tp_call takes.
    vectorcallfunc vectorcall;
};

PyObject *decorated_call(PyObject *callable, PyObject *const *args, std::size_t nargsf,
                         PyObject *kwnames) {
    auto *self = reinterpret_cast<Decorated *>(callable);
    auto *owner = reinterpret_cast<Titling *>(self->block);
    PyObject *holder = nullptr;
    Registry *registry = owner_registry(owner, holder);
    // Releases whatever owner_registry put in holder on every return below, including the failing
    // ones.
    PyRef held{holder};
    if (registry == nullptr) {
        return nullptr;
    }
    if (check_titled(owner) < 0) {
        return nullptr;
    }
    // The Block lives in this C frame, so nested or concurrent calls of one wrapper each enter a
    // block of their own.
    Block block;
    if (enter_anonymous(owner, *registry, block) < 0) {
        return nullptr;
    }
    // The block is left right after the call and before the result is checked, so a function that
    // raises still ends its block.
    PyObject *result = PyObject_Vectorcall(self->function, args, nargsf, kwnames);
    leave_anonymous(owner, block);  // the function's exception, if any, goes on
    if (result == nullptr) {
        return nullptr;
    }
    // A coroutine from a function that is not a coroutine function: titled
    // too, from its first step to its end, not left to run untitled.
    if (PyCoro_CheckExact(result)) {
        // Only an exact coroutine goes on, not a subclass. coroutine drops this frame's reference
        // once coroutine_of has run, and coroutine_of's result, or its error, is returned in its
        // place.
        PyRef coroutine{result};
        return PyObject_CallFunctionObjArgs(self->coroutine_of, self->block, result, nullptr);
    }
    return result;
}

// Only block is type-checked; function and coroutine_of are stored as given and are first called
// at a call of the wrapper.
PyObject *decorated_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    PyObject *block = nullptr;
    PyObject *function = nullptr;
    PyObject *coroutine_of = nullptr;
    static const char *const keywords[] = {"block", "function", "coroutine_of", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:decorated", const_cast<char **>(keywords),
                                     &block, &function, &coroutine_of)) {
        return nullptr;
    }
    PyObject *module = PyType_GetModuleByDef(type, &blocks_module);
    if (module == nullptr) {
        return nullptr;
    }
    auto *state = static_cast<BlocksState *>(PyModule_GetState(module));
    if (!PyObject_TypeCheck(block, state->titled) &&
        !PyObject_TypeCheck(block, state->thread_titled)) {
        PyErr_SetString(PyExc_TypeError, "decorated() needs a titled or thread_titled block");
        return nullptr;
    }
    PyObject *object = type->tp_alloc(type, 0);
    if (object == nullptr) {
        return nullptr;
    }
    auto *self = reinterpret_cast<Decorated *>(object);
    self->block = Py_NewRef(block);
    self->function = Py_NewRef(function);
    self->coroutine_of = Py_NewRef(coroutine_of);
    self->vectorcall = decorated_call;
    return object;
}

// A method when looked up on an instance, as the function it wraps would be.
PyObject *decorated_get(PyObject *self, PyObject *instance, PyObject * /*owner*/) {
    // Looked up on the class, with no instance, the wrapper itself comes back. On an instance it
    // gives a bound method whose call puts the instance first and still goes through
    // decorated_call.
    if (instance == nullptr || instance == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, instance);
}

// Visits the type because each instance of a heap type holds a reference to it, which
// decorated_dealloc releases last.
int decorated_traverse(PyObject *object, visitproc visit, void *arg) {
    auto *self = reinterpret_cast<Decorated *>(object);
    Py_VISIT(Py_TYPE(object));
    PyObject_VisitManagedDict(object, visit, arg);
    Py_VISIT(self->block);
    Py_VISIT(self->function);
    Py_VISIT(self->coroutine_of);
    return 0;
}

int decorated_clear(PyObject *object) {
    auto *self = reinterpret_cast<Decorated *>(object);
    PyObject_ClearManagedDict(object);
    Py_CLEAR(self->block);
    Py_CLEAR(self->function);
    Py_CLEAR(self->coroutine_of);
    return 0;
}

// Untracks before clearing so the collector never meets a half-cleared object. The type is read
// first because the object's memory is gone after tp_free.
void decorated_dealloc(PyObject *object) {
    PyTypeObject *type = Py_TYPE(object);
    PyObject_GC_UnTrack(object);
    PyObject_ClearWeakRefs(object);
    decorated_clear(object);
    type->tp_free(object);
    Py_DECREF(type);
}

PyMemberDef decorated_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(Decorated, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Where functools.update_wrapper puts the function's name, documentation and
// the rest.
PyGetSetDef decorated_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot decorated_slots[] = {
    {Py_tp_getset, decorated_getset},
    {Py_tp_new, reinterpret_cast<void *>(decorated_new)},
    {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void *>(decorated_get)},
    {Py_tp_traverse, reinterpret_cast<void *>(decorated_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(decorated_clear)},
    {Py_tp_dealloc, reinterpret_cast<void *>(decorated_dealloc)},
    {Py_tp_members, decorated_members},
    {0, nullptr},
};

}  // namespace

// Py_TPFLAGS_METHOD_DESCRIPTOR lets a call through an instance pass the instance as the first
// argument without making the bound method that decorated_get would return.
PyType_Spec decorated_layout = {
    "setzentrave._blocks.decorated",
    sizeof(Decorated),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_MANAGED_DICT | Py_TPFLAGS_MANAGED_WEAKREF |
        Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE,
    decorated_slots,
};
