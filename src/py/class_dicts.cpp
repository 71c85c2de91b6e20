// src/py/class_dicts.cpp: a class's attributes read through its MRO's
// dicts. Every read here is a lookup that the metatype `type` and the
// mapping proxies answer in C: the MRO and `__dict__` members of `type`,
// and dict lookups of exact str keys in dicts that hold no other kind.
#include "py/class_dicts.h"

#include "py/process_state.h"

namespace korvane {

bool immutable_type(PyObject* type) noexcept {
  return PyType_Check(type) &&
         (PyType_GetFlags(reinterpret_cast<PyTypeObject*>(type)) & Py_TPFLAGS_IMMUTABLETYPE);
}

namespace {

// Does the dict behind `proxy` hold only exact str keys? A class made by
// type(name, bases, namespace) keeps whatever keys its namespace had; a key
// of another type could run its __eq__ in a lookup.
bool only_str_keys(PyObject* proxy) {
  Ref keys = Ref::steal(PyObject_GetIter(proxy));
  if (!keys) return false;
  while (Ref key = Ref::steal(PyIter_Next(keys.get())))
    if (!PyUnicode_CheckExact(key.get())) return false;
  return !PyErr_Occurred();
}

}  // namespace

bool ClassDicts::open(PyObject* type) {
  dicts_.clear();
  if (Py_TYPE(type) != &PyType_Type) return false;
  Ref mro = Ref::steal(PyObject_GetAttr(type, g_state.str_mro));
  if (!mro || !PyTuple_Check(mro.get())) {
    PyErr_Clear();
    return false;
  }
  const Py_ssize_t n = PyTuple_Size(mro.get());
  dicts_.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* base = PyTuple_GetItem(mro.get(), i);
    if (Py_TYPE(base) != &PyType_Type) return false;
    Ref proxy = Ref::steal(PyObject_GetAttrString(base, "__dict__"));
    if (!proxy || (!immutable_type(base) && !only_str_keys(proxy.get()))) {
      PyErr_Clear();
      return false;
    }
    dicts_.push_back(std::move(proxy));
  }
  return true;
}

bool ClassDicts::find(PyObject* name, Ref& found) const {
  found = Ref();
  for (const Ref& proxy : dicts_) {
    const int held = PySequence_Contains(proxy.get(), name);
    if (held < 0) {
      PyErr_Clear();
      return false;
    }
    if (!held) continue;
    found = Ref::steal(PyObject_GetItem(proxy.get(), name));
    if (!found) PyErr_Clear();
    return static_cast<bool>(found);
  }
  return true;
}

}  // namespace korvane
