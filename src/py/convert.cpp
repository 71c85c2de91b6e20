// src/py/convert.cpp: the conversions shared by the binder, the capture and the
// reconstruction.
#include "py/convert.h"

namespace korvane {

Ref new_list(std::span<const Ref> items) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  // PyList_SetItem takes over one reference, so each item is given a new one here; when PyList_New
  // fails the loop never runs and the empty Ref goes back with the error set.
  for (size_t i = 0; list && i < items.size(); ++i)
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), Ref::borrow(items[i].get()).release());
  return list;
}

PyError conversion_error(PyObject* obj, const char* target) {
  Ref qualname = Ref::steal(PyType_GetQualName(Py_TYPE(obj)));
  // When the qualified name cannot be read, that error is returned instead of the TypeError.
  if (!qualname) return PyError::fetch();
  PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", qualname.get(), target);
  return PyError::fetch();
}

PyResult<uint32_t> index_to_u32(PyObject* obj) {
  Ref index = Ref::steal(PyNumber_Index(obj));
  if (!index) return PyError::fetch();
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // A negative index already fails inside PyLong_AsUnsignedLongLong with the interpreter's
  // OverflowError; 2**32 (4294967296) passes here and is refused by the next check.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return PyError::fetch();
  if (v > UINT32_MAX)
    return PyError::make(PyExc_OverflowError, "out of range integral type conversion attempted");
  return static_cast<uint32_t>(v);
}

PyResult<std::string_view> utf8_view(PyObject* str) {
  Py_ssize_t size;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (!data) return PyError::fetch();
  return std::string_view(data, static_cast<size_t>(size));
}

bool all_exact_str(PyObject* tuple) noexcept {
  // An empty tuple gives true.
  for (Py_ssize_t i = 0; i < PyTuple_Size(tuple); ++i)
    if (!PyUnicode_CheckExact(PyTuple_GetItem(tuple, i))) return false;
  return true;
}

}  // namespace korvane
