// src/py/stock.h: answers of the standard library given without calling it,
// where the call is shown to run no code and to give that answer.
#pragma once

#include <Python.h>

#include "py/py_result.h"

namespace korvane {

// Records `dataclasses.is_dataclass` as korvane found it when imported: the
// function, its code, the `_FIELDS` name of its globals and the builtins it
// calls. Refuses (no shortcut is ever taken) a function that is not the one
// the dataclasses module's own file defines.
PyResult<Ok> bind_stock_dataclasses(PyObject* module);

// _bind_stock(dataclasses_module): the Python face of the above; None.
PyObject* op_bind_stock(PyObject* self, PyObject* module) noexcept;

// True when `fn(obj)` is known to answer False without running any code:
// `fn` is the recorded is_dataclass with its code, globals and builtins as
// they were, and obj's type is one shown once per process to be unable ever
// to hold `__dataclass_fields__` (see is_plain_immutable). False means
// only: call it.
bool known_not_dataclass(PyObject* fn, PyObject* obj);

class ClassDicts;

// True when is_dataclass(obj), for any instance of `type`, is known to
// answer True without running any code: dataclasses in sys.modules is a
// plain module whose is_dataclass is the recorded function as it was; the
// type's metatype is exactly `type`, it is no metatype itself, its lookup
// is the generic one, no class of its MRO but `object` gives `__class__`,
// and the first dict of its MRO (`dicts`) holding `__dataclass_fields__`
// holds an exact dict there. True only until code of the program runs.
bool known_dataclass(PyObject* type, const ClassDicts& dicts);

// True when getattr(obj, first) and getattr(obj, second) are known to find
// nothing without running any code: obj's type is immutable, its lookup the
// generic one, its instances have no dict, and no dict of its MRO holds
// either name; shown once per process for each type and pair of interned
// names. False means only: look them up.
bool never_has_either(PyObject* obj, PyObject* first, PyObject* second);

// How the attributes `names` (a tuple of exact strs) of any instance of
// `type` are read when each read is one call of a data descriptor's get
// slot: the type's attributes are fixed (immutable metatype-`type` class,
// generic lookup, every class of its MRO immutable) and the first dict of
// its MRO holding each name holds a data descriptor of an immutable type.
// The generic lookup then calls that slot with (descriptor, obj, type) and
// nothing else, now and later. Resolved once per process for each type and
// names tuple, all held; null (no error set) means only: look them up.
struct FixedReads {
  static constexpr size_t kMax = 12;
  PyObject* descriptors[kMax];
  descrgetfunc gets[kMax];
};
const FixedReads* fixed_reads(PyTypeObject* type, PyObject* names);

// The `__name__` of `type` when it can never change: the type is immutable
// and its metatype exactly `type`, whose own `__name__` descriptor gives the
// name the type was made with. Read once per process for each such type,
// and held with it; borrowed. Null (no error set) means only: look it up.
PyObject* fixed_type_name(PyObject* type);

}  // namespace korvane
