// src/module.cpp: PyInit__korvane, the function table and the process state.
#include <Python.h>

#include <atomic>
#include <bit>  // std::countr_zero

#include "py/cfunction.h"
#include "decoder/apply_migrations.h"
#include "decoder/constructor.h"
#include "decoder/make_class.h"
#include "decoder/positional.h"
#include "ops.h"
#include "py/process_state.h"
#include "py/adapters.h"
#include "py/ref.h"
#include "py/stock.h"
#include "stream.h"

namespace korvane {

// The one state shared by the whole process: init_process_state fills it, and the rest reads it,
// for example IdentityMemo, which copies small_ints and small_int_shift when it is made.
ProcessState g_state;

namespace {

// Each docstring has the form "signature\n--\n\n", from which the interpreter takes the function's
// __text_signature__. Every entry here goes through publish, so its name also joins __all__.
PyMethodDef kFunctions[] = {
    {"__version", op_version, METH_NOARGS, "__version()\n--\n\n"},
    {"dumps", KV_CFUNCTION(op_dumps), METH_FASTCALL | METH_KEYWORDS,
     "dumps(obj, *, protocol=5, schema_version=None, hmac_key=None)\n--\n\n"},
    {"loads", KV_CFUNCTION(op_loads), METH_FASTCALL | METH_KEYWORDS,
     "loads(data, *, allowlist=None)\n--\n\n"},
    {"dump", KV_CFUNCTION(op_dump), METH_VARARGS | METH_KEYWORDS,
     "dump(obj, file, **kwargs)\n--\n\n"},
    {"load", KV_CFUNCTION(op_load), METH_FASTCALL | METH_KEYWORDS,
     "load(file, *, allowlist=None)\n--\n\n"},
};

// Helpers of the korvane package: reachable, but not part of __all__.
PyMethodDef kPrivateFunctions[] = {
    {"_bind_make_class", op_bind_make_class, METH_O, "_bind_make_class(module, /)\n--\n\n"},
    {"_bind_apply_migrations", op_bind_apply_migrations, METH_O,
     "_bind_apply_migrations(module, /)\n--\n\n"},
    {"_bind_constructor", op_bind_constructor, METH_VARARGS,
     "_bind_constructor(name, plans, make_plan, cls, direct, unfinished_type, /)\n--\n\n"},
    {"_attribute_record", op_attribute_record, METH_O, "_attribute_record(names, /)\n--\n\n"},
    {"_text_record", op_text_record, METH_O, "_text_record(name, /)\n--\n\n"},
    {"_bind_datetime_state", decoder::op_bind_datetime_state, METH_VARARGS,
     "_bind_datetime_state(datetime, tzinfo, /)\n--\n\n"},
    {"_bind_positional", decoder::op_bind_positional, METH_VARARGS,
     "_bind_positional(cls, positional, keywords, /)\n--\n\n"},
    {"_bind_stock", op_bind_stock, METH_O, "_bind_stock(dataclasses, /)\n--\n\n"},
    {"_extent", op_new_extent, METH_NOARGS, "_extent()\n--\n\n"},
    {"_document_end", KV_CFUNCTION(op_document_end), METH_FASTCALL,
     "_document_end(extent, buffer, /)\n--\n\n"},
};

// It has no method table and no per-module state (size 0): every function is attached by
// add_functions after the module is created.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_korvane", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Stores `value` under `name` and appends the name to __all__.
bool publish(PyObject* module, PyObject* name, PyObject* value) {
  // The attribute is set first, so a failure here leaves __all__ untouched.
  if (PyObject_SetAttr(module, name, value) < 0) return false;
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  // Any error from the lookup is cleared, not only AttributeError, and a new empty list is stored
  // as __all__.
  if (!all) {
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  }
  return PyList_Append(all.get(), name) == 0;
}

// The module is passed as each function's self, and its name object becomes each function's
// __module__.
bool add_functions(PyObject* module) {
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return false;
  for (PyMethodDef& def : kFunctions) {
    Ref fn = Ref::steal(PyCMethod_New(&def, module, module_name.get(), nullptr));
    if (!fn) return false;
    // The name is read back from the new function, so __all__ gets the same text as ml_name.
    Ref name = Ref::steal(PyObject_GetAttrString(fn.get(), "__name__"));
    if (!name || !publish(module, name.get(), fn.get())) return false;
  }
  // These are set by ml_name only and never reach __all__.
  for (PyMethodDef& def : kPrivateFunctions) {
    Ref fn = Ref::steal(PyCMethod_New(&def, module, module_name.get(), nullptr));
    if (!fn || PyObject_SetAttrString(module, def.ml_name, fn.get()) < 0) return false;
  }
  // __version__ goes through publish, so it is listed in __all__ next to the functions.
  Ref version = Ref::steal(PyUnicode_FromString("1.1.0"));
  Ref version_name = Ref::steal(PyUnicode_FromString("__version__"));
  if (!version || !version_name || !publish(module, version_name.get(), version.get()))
    return false;
  // Reachable for `except`, but not part of __all__.
  return PyObject_SetAttrString(module, "PanicException", g_state.panic_exception) == 0;
}

// The slot is filled only while it is null, so a second call keeps the string made by the first;
// on failure it returns false with the interpreter's error set.
bool intern(PyObject*& slot, const char* text) {
  if (!slot) slot = PyUnicode_InternFromString(text);
  return slot != nullptr;
}

// Defines a class with an __init__ in Python, to read what every such class
// has: the function type and the init slot.
bool read_python_class_slots(ProcessState& s) {
  // A class with an __init__ written in Python gets the interpreter's generic init slot, which is
  // the value stored below as python_init_slot.
  static const char kSource[] = "class K:\n    def __init__(self):\n        pass\n";
  Ref code = Ref::steal(Py_CompileString(kSource, "<korvane>", Py_file_input));
  Ref names = Ref::steal(PyDict_New());
  Ref module_name = Ref::steal(PyUnicode_FromString("_korvane"));
  // __builtins__ lets the class body run, and __name__ makes K's __module__ come out as
  // "_korvane".
  if (!code || !names || !module_name ||
      PyDict_SetItemString(names.get(), "__builtins__", PyEval_GetBuiltins()) < 0 ||
      PyDict_SetItemString(names.get(), "__name__", module_name.get()) < 0)
    return false;
  // The same dict serves as globals and locals, so the class statement binds K in names.
  Ref done = Ref::steal(PyEval_EvalCode(code.get(), names.get(), names.get()));
  // The reference is borrowed from names, which stays alive until the function returns.
  PyObject* cls = done ? PyDict_GetItemString(names.get(), "K") : nullptr;  // borrowed
  Ref init = cls ? Ref::steal(PyObject_GetAttrString(cls, "__init__")) : Ref();
  if (!init) return false;
  s.python_init_slot = PyType_GetSlot(reinterpret_cast<PyTypeObject*>(cls), Py_tp_init);
  s.object_new_slot = PyType_GetSlot(&PyBaseObject_Type, Py_tp_new);
  PyObject* function_type = reinterpret_cast<PyObject*>(Py_TYPE(init.get()));
  // This new reference is never released, so the function type is held for the life of the
  // process.
  s.function_type = reinterpret_cast<PyTypeObject*>(Ref::borrow(function_type).release());
  return true;
}

// Finds the cached small ints, if they are one array of equal steps; they
// live as long as the interpreter.
void find_small_ints(ProcessState& s) {
  // The first two cached ints give the array's base address and the step between neighbours.
  Ref first = Ref::steal(PyLong_FromLong(kSmallIntFirst));
  Ref second = Ref::steal(PyLong_FromLong(kSmallIntFirst + 1));
  if (!first || !second) {
    PyErr_Clear();
    return;
  }
  const auto base = reinterpret_cast<uintptr_t>(first.get());
  const uintptr_t step = reinterpret_cast<uintptr_t>(second.get()) - base;
  // The step must be a nonzero power of two no larger than 4096, so an offset becomes an index by
  // a shift: with a step of 32 the shift is 5, and base+96 gives index 3.
  if (step == 0 || (step & (step - 1)) != 0 || step > 4096) return;
  for (long v = kSmallIntFirst; v <= kSmallIntLast; ++v) {
    Ref again = Ref::steal(PyLong_FromLong(v));
    // Two separate requests for one value give the same object only when it is cached; the address
    // must also be exactly base + (v - kSmallIntFirst) * step.
    Ref other = Ref::steal(PyLong_FromLong(v));  // the very same object when cached
    const auto at = base + static_cast<uintptr_t>(v - kSmallIntFirst) * step;
    // On any mismatch small_ints stays 0, which makes IdentityMemo's span 0, so every int is
    // stored in its hash table.
    if (!again || again.get() != other.get() || reinterpret_cast<uintptr_t>(again.get()) != at) {
      PyErr_Clear();
      return;
    }
  }
  // small_ints is set last, and a nonzero value is what marks success.
  s.small_int_shift = static_cast<unsigned>(std::countr_zero(step));
  s.small_ints = base;
}

}  // namespace

// Each member is made only while it is still null, so after a failed call a later call resumes
// where the first stopped. It returns false with a Python error set.
bool init_process_state() {
  ProcessState& s = g_state;
  if (!s.panic_exception) {
    s.panic_exception = PyErr_NewExceptionWithDoc(
        "_korvane.PanicException",
        "Raised when an internal invariant of korvane breaks, for example when a dict or set "
        "is changed while it is being encoded.\n\nIt derives from BaseException, not "
        "Exception, so that `except Exception` does not swallow it.",
        PyExc_BaseException, nullptr);
    if (!s.panic_exception) return false;
  }
  if (!s.empty_tuple && !(s.empty_tuple = PyTuple_New(0))) return false;
  // A bare object() whose identity no other object shares.
  if (!s.absent &&
      !(s.absent = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type))))
    return false;
  if (!s.getattr) {
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed
    // getattr is taken from the builtins at this moment and held by its own reference, so
    // rebinding it later changes nothing here.
    PyObject* getattr = builtins ? PyDict_GetItemString(builtins, "getattr") : nullptr;
    if (!getattr) {
      PyErr_SetString(PyExc_ImportError, "_korvane: the builtin getattr is missing");
      return false;
    }
    s.getattr = Ref::borrow(getattr).release();
  }
  // function_type is set only when read_python_class_slots succeeds, so it also marks that the
  // step is done.
  if (!s.function_type && !read_python_class_slots(s)) return false;
  // A layout that does not fit is not an error: the module loads without the fast path.
  if (!s.small_ints) find_small_ints(s);
  // The chain stops at the first failure; strings already interned stay for the next call.
  return intern(s.str_name, "__name__") &&
         intern(s.str_dataclass_fields, "__dataclass_fields__") &&
         intern(s.str_korvane_version, "__korvane_version__") &&
         intern(s.str_meridel_version, "__meridel_version__") &&
         intern(s.str_korvane_extra, "__korvane_extra__") &&
         intern(s.str_meridel_extra, "__meridel_extra__") &&
         intern(s.str_is_dataclass, "is_dataclass") && intern(s.str_dataclasses, "dataclasses") &&
         intern(s.str_make_class, "make_class") &&
         intern(s.str_apply_migrations, "apply_migrations") &&
         intern(s.str_reconstruct, "korvane._reconstruct") &&
         intern(s.str_legacy_reconstruct, "meridel._reconstruct") &&
         intern(s.str_migrations, "korvane.migrations") &&
         intern(s.str_legacy_migrations, "meridel.migrations") && intern(s.str_write, "write") &&
         intern(s.str_read, "read") && intern(s.str_recent, "_recent") &&
         intern(s.str_make_class_impl, "_make_class") && intern(s.str_plans, "_plans") &&
         intern(s.str_apply_migrations_impl, "_apply_migrations") &&
         intern(s.str_step_result, "_step_result") &&
         intern(s.str_check_complete, "_check_complete") &&
         intern(s.str_note_failure, "_note_failure") &&
         intern(s.str_adapters, "korvane._adapters") && intern(s.str_exact, "_exact") &&
         intern(s.str_inherited, "_inherited") && intern(s.str_check_fields, "_check_fields") &&
         intern(s.str_mro, "__mro__") && intern(s.str_dictoffset, "__dictoffset__") &&
         intern(s.str_init, "__init__") && intern(s.str_code, "__code__");
}

}  // namespace korvane

PyMODINIT_FUNC PyInit__korvane(void) {
  using namespace korvane;
  PyInterpreterState* interp = PyInterpreterState_Get();
  // A negative id signals an error that the interpreter has already set.
  const int64_t id = PyInterpreterState_GetID(interp);
  if (id < 0) return nullptr;
  int64_t expected = -1;
  // -1 means unbound. The first import stores its interpreter's id; a later import from the same
  // interpreter fails the exchange but sees its own id in expected and goes on.
  if (!g_state.interpreter.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "_korvane does not support loading in sub-interpreters: it is bound to the "
                    "interpreter that first imported it");
    return nullptr;
  }
  // A repeat import in the bound interpreter, for example after removal from sys.modules, returns
  // the same module object with a new reference.
  if (g_state.module) {
    Py_INCREF(g_state.module);
    return g_state.module;
  }
  if (!init_process_state()) return nullptr;
  Ref module = Ref::steal(PyModule_Create2(&kModule, PYTHON_ABI_VERSION));
  if (!module || !add_functions(module.get())) return nullptr;
  // g_state keeps one reference for the process, and the other is handed to the caller.
  g_state.module = Ref::borrow(module.get()).release();
  return module.release();
}
