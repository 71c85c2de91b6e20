// src/decoder/positional.h: constructors of the standard library that take
// their stored fields as positional arguments.
#pragma once

#include <Python.h>

#include <span>
#include <vector>

#include "py/py_result.h"

namespace korvane::decoder {

// _bind_positional(cls, positional, keywords, /): records that cls(**fields)
// with exactly these field names, in this order, gives what cls(*positional
// values, **keyword values) gives. korvane.types binds the datetime, date,
// time, timedelta and Decimal classes, whose argument parsing takes each
// parameter by position or by name alike. Only an immutable type with the
// metatype `type` is accepted: its constructor cannot be replaced.
PyObject* op_bind_positional(PyObject* self, PyObject* args) noexcept;

// _bind_datetime_state(datetime, tzinfo, /): lets loading build a datetime
// from its pickle state, datetime(state[, tzinfo]), where the fields are
// ones the keyword call accepts (see positional.cpp); taken only once a
// probe value built both ways has come out the same.
PyObject* op_bind_datetime_state(PyObject* self, PyObject* args) noexcept;

// Which binding a class matched with one list of field names (null: none),
// kept for the class it was found for.
struct BoundMatch {
  Ref cls;  // held, so that its address is never another's
  const void* bound = nullptr;
  Ref spare_args;  // the argument tuple of the last call, when it may be filled again
};

// cls(**dict(zip(names, values))) called with positional arguments when cls
// and the names are bound as above; an empty Ref and no error set when they
// are not (then the caller makes the keyword call itself). `match`, when
// given, remembers the binding found for these names, which must be the
// same at every call that passes it.
PyResult<Ref> call_positionally(PyObject* cls, std::span<const Ref> names,
                                std::span<const Ref> values, BoundMatch* match);

// What is known of the __init__ code a class was last seen with, for one
// list of field names.
struct InitShape {
  Ref code;  // held, so that its address is never another's
  bool by_position = false;
};

// cls(**dict(zip(names, values))) called as cls(*values) when that binds
// the same: cls's metatype is exactly `type`, its new slot object's own and
// its init slot that of a class defining __init__ in Python, and the
// __init__ found on it is a Python function whose parameters after the
// first are exactly `names`, in order, all ordinary (none positional-only,
// keyword-only, *args or **kwargs). The function and its code are read at
// every call; `shape` remembers the verdict for the last code seen. An empty
// Ref and no error set when it does not apply.
PyResult<Ref> call_init_positionally(PyObject* cls, std::span<const Ref> names,
                                     std::span<const Ref> values, InitShape& shape);

}  // namespace korvane::decoder
