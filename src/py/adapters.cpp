// src/py/adapters.cpp: finds and runs the adapter of an object for the capture.
//
// The registry lives in Python (korvane/_adapters.py): `_exact` maps each
// adapted class to its entry, `_inherited` the classes adapted together with
// their subclasses. An entry is the pair (encode, name), name None for a
// one-way adapter. Nothing here is cached between calls, so registering or
// removing an adapter needs no invalidation on this side.
#include "py/adapters.h"

#include <string>

#include "py/attributes.h"
#include "py/convert.h"
#include "py/process_state.h"
#include "py/stock.h"

namespace korvane {

namespace {

// The globals of the registry module (borrowed from sys.modules), or null
// when it was not imported: only an import can register an adapter. Read
// straight from the module dicts: PyImport_GetModule would also ask the
// module's __spec__ whether it is still initialising, an attribute lookup
// that fails (and costs an exception) for every object adapted.
PyResult<Ref> registry() {
  PyObject* module = modules_entry(g_state.str_adapters);  // borrowed
  if (!module) {
    if (PyErr_Occurred()) return PyError::fetch();
    return Ref();
  }
  if (!PyModule_Check(module)) return Ref();
  return Ref::borrow(PyModule_GetDict(module));  // never fails for a module
}

// The value of `key` in `table`, held; empty when there is none.
PyResult<Ref> lookup(PyObject* table, PyObject* key) {
  PyObject* found = PyDict_GetItemWithError(table, key);  // borrowed
  if (found) return Ref::borrow(found);
  if (PyErr_Occurred()) return PyError::fetch();
  return Ref();
}

// A table of the registry: a dict, or null while the module is still being
// imported (then nothing can be registered yet).
PyResult<PyObject*> table(PyObject* globals, PyObject* name) {
  PyObject* found = PyDict_GetItemWithError(globals, name);  // borrowed
  if (!found && PyErr_Occurred()) return PyError::fetch();
  return found && PyDict_Check(found) ? found : nullptr;
}

PyResult<Ref> find_entry(PyObject* globals, PyObject* type) {
  KV_ASSIGN_OR_RETURN(PyObject* exact, table(globals, g_state.str_exact));
  if (!exact) return Ref();
  Ref held = Ref::borrow(exact);  // a type's __eq__ may replace the table
  KV_ASSIGN_OR_RETURN(Ref entry, lookup(exact, type));
  if (entry) return entry;
  KV_ASSIGN_OR_RETURN(PyObject* inherited, table(globals, g_state.str_inherited));
  if (!inherited || PyDict_Size(inherited) == 0) return Ref();
  Ref held_inherited = Ref::borrow(inherited);
  Ref mro = Ref::steal(PyObject_GetAttr(type, g_state.str_mro));
  if (!mro) return PyError::fetch();
  if (!PyTuple_Check(mro.get())) return Ref();
  for (Py_ssize_t i = 1; i < PyTuple_Size(mro.get()); ++i) {
    KV_ASSIGN_OR_RETURN(entry, lookup(inherited, PyTuple_GetItem(mro.get(), i)));
    if (entry) return entry;
  }
  return Ref();
}

Ref type_name_of(PyObject* obj) { return Ref::steal(PyType_GetName(Py_TYPE(obj))); }

// "cannot encode {type}: {what}" as a TypeError whose cause is `cause`.
PyError failure(std::string_view type_name, PyObject* what, PyObject* cause) {
  if (!what) return PyError::fetch();
  Ref message = Ref::steal(PyUnicode_FromFormat("cannot encode %s: %U",
                                                std::string(type_name).c_str(), what));
  if (!message) return PyError::fetch();
  Ref exc = Ref::steal(PyObject_CallFunctionObjArgs(PyExc_TypeError, message.get(), nullptr));
  if (!exc) return PyError::fetch();
  PyException_SetCause(exc.get(), Ref::borrow(cause).release());
  PyErr_SetObject(PyExc_TypeError, exc.get());
  return PyError::fetch();
}

PyError plain_failure(std::string_view type_name, const std::string& what) {
  return type_error("cannot encode " + std::string(type_name) + ": " + what);
}

// The compiled record encoders. Each one's self is the tuple of its field
// names, exact strs; a distinct-names encoder has no two equal.
PyObject* read_attributes(PyObject* names, PyObject* obj) noexcept {
  Ref fields = Ref::steal(PyDict_New());
  if (!fields) return nullptr;
  for (Py_ssize_t i = 0; i < PyTuple_Size(names); ++i) {
    PyObject* name = PyTuple_GetItem(names, i);  // borrowed: the tuple is held by the function
    Ref value = Ref::steal(PyObject_GetAttr(obj, name));
    if (!value || PyDict_SetItem(fields.get(), name, value.get()) < 0) return nullptr;
  }
  return fields.release();
}

PyObject* read_distinct_attributes(PyObject* names, PyObject* obj) noexcept {
  return read_attributes(names, obj);
}

PyObject* read_text(PyObject* names, PyObject* obj) noexcept {
  Ref text = Ref::steal(PyObject_Str(obj));
  if (!text) return nullptr;
  Ref fields = Ref::steal(PyDict_New());
  if (!fields || PyDict_SetItem(fields.get(), PyTuple_GetItem(names, 0), text.get()) < 0)
    return nullptr;
  return fields.release();
}

PyMethodDef kAttributeRecord = {"attribute_record", read_attributes, METH_O,
                                "attribute_record(obj, /)\n--\n\n"
                                "The dict of the named attributes of obj."};
PyMethodDef kDistinctAttributeRecord = {"attribute_record", read_distinct_attributes, METH_O,
                                        kAttributeRecord.ml_doc};
PyMethodDef kTextRecord = {"text_record", read_text, METH_O,
                           "text_record(obj, /)\n--\n\nThe dict {name: str(obj)}."};

// encode(obj). A compiled encoder of distinct names gives the values it
// reads, in the same order and by the same calls, as a tuple, and its names
// in `keys`: the dict it would fill with them is never made.
Ref run_encoder(PyObject* encode, PyObject* obj, Ref& keys) {
  if (PyCFunction_Check(encode)) {
    const PyCFunction fn = PyCFunction_GetFunction(encode);
    PyObject* names = PyCFunction_GetSelf(encode);  // borrowed: the function holds it
    if (fn == read_distinct_attributes) {
      Ref values = Ref::steal(PyTuple_New(PyTuple_Size(names)));
      if (!values) return values;
      // Ours alone, as every tuple of values made here: out of the
      // collector's sight, no code can find its items.
      PyObject_GC_UnTrack(values.get());
      PyTypeObject* type = Py_TYPE(obj);
      const FixedReads* fixed = fixed_reads(type, names);
      for (Py_ssize_t i = 0; i < PyTuple_Size(names); ++i) {
        PyObject* value =
            fixed ? fixed->gets[i](fixed->descriptors[i], obj, reinterpret_cast<PyObject*>(type))
                  : PyObject_GetAttr(obj, PyTuple_GetItem(names, i));
        if (!value) return Ref();
        PyTuple_SetItem(values.get(), i, value);
      }
      keys = Ref::borrow(names);
      return values;
    }
    if (fn == read_text) {
      Ref text = Ref::steal(PyObject_Str(obj));
      if (!text) return text;
      keys = Ref::borrow(names);
      Ref values = Ref::steal(PyTuple_Pack(1, text.get()));
      if (values) PyObject_GC_UnTrack(values.get());
      return values;
    }
  }
  return Ref::steal(PyObject_CallFunctionObjArgs(encode, obj, nullptr));
}

}  // namespace

PyResult<std::optional<Adapted>> run_adapter(PyObject* obj, std::string_view type_name) {
  KV_ASSIGN_OR_RETURN(Ref globals, registry());
  if (!globals) return std::optional<Adapted>();
  KV_ASSIGN_OR_RETURN(Ref entry,
                      find_entry(globals.get(), reinterpret_cast<PyObject*>(Py_TYPE(obj))));
  if (!entry) return std::optional<Adapted>();
  if (!PyTuple_Check(entry.get()) || PyTuple_Size(entry.get()) != 2)
    return plain_failure(type_name, "its adapter entry is not an (encode, name) pair");
  PyObject* encode = PyTuple_GetItem(entry.get(), 0);  // borrowed: the entry holds both
  PyObject* name = PyTuple_GetItem(entry.get(), 1);
  Ref keys;
  // A one-way adapter's stand-in is whatever its encoder returns.
  Ref value = PyUnicode_Check(name)
                  ? run_encoder(encode, obj, keys)
                  : Ref::steal(PyObject_CallFunctionObjArgs(encode, obj, nullptr));
  if (!value) {
    PyError error = PyError::fetch();
    Ref exc = error.exception();
    // KeyboardInterrupt, SystemExit and their kind are not the adapter's fault.
    if (!PyErr_GivenExceptionMatches(exc.get(), PyExc_Exception)) return error;
    Ref kind = type_name_of(exc.get());
    Ref text = Ref::steal(PyObject_Str(exc.get()));
    if (!kind || !text) return PyError::fetch();
    Ref what = Ref::steal(PyUnicode_GetLength(text.get()) > 0
                              ? PyUnicode_FromFormat("its adapter raised %U: %U", kind.get(), text.get())
                              : PyUnicode_FromFormat("its adapter raised %U", kind.get()));
    return failure(type_name, what.get(), exc.get());
  }
  if (name == Py_None) {
    if (value.get() == obj) return plain_failure(type_name, "its adapter returned the object itself");
    if (Py_TYPE(value.get()) == Py_TYPE(obj))
      return plain_failure(type_name, "its adapter returned another " + std::string(type_name) +
                                          ", which it would be asked to encode again");
    return std::optional<Adapted>(Adapted{std::move(value), Ref(), Ref()});
  }
  if (!PyUnicode_Check(name)) return plain_failure(type_name, "its adapter has no str name");
  if (keys)
    return std::optional<Adapted>(Adapted{std::move(value), Ref::borrow(name), std::move(keys)});
  if (!PyDict_Check(value.get())) {
    Ref kind = type_name_of(value.get());
    if (!kind) return PyError::fetch();
    KV_ASSIGN_OR_RETURN(std::string_view text, utf8_view(kind.get()));
    return plain_failure(type_name, "its adapter must return a dict of field values, not " +
                                        std::string(text));
  }
  return std::optional<Adapted>(Adapted{std::move(value), Ref::borrow(name), Ref()});
}

PyResult<Ok> check_record_fields(std::string_view type_name, PyObject* keys) {
  KV_ASSIGN_OR_RETURN(Ref globals, registry());
  if (!globals) return Ok();
  PyObject* found = PyDict_GetItemWithError(globals.get(), g_state.str_check_fields);  // borrowed
  if (!found) {
    if (!PyErr_Occurred())
      PyErr_SetString(PyExc_AttributeError, "korvane._adapters has no _check_fields");
    return PyError::fetch();
  }
  Ref check = Ref::borrow(found);
  Ref name = Ref::steal(PyUnicode_FromStringAndSize(type_name.data(),
                                                    static_cast<Py_ssize_t>(type_name.size())));
  if (!name) return PyError::fetch();
  Ref result = Ref::steal(PyObject_CallFunctionObjArgs(check.get(), name.get(), keys, nullptr));
  if (!result) return PyError::fetch();
  return Ok();
}

PyObject* op_attribute_record(PyObject*, PyObject* names) noexcept {
  if (!PyTuple_CheckExact(names) || !all_exact_str(names)) {
    PyErr_SetString(PyExc_TypeError, "_attribute_record() expects a tuple of str");
    return nullptr;
  }
  bool distinct = true;
  for (Py_ssize_t i = 0; i < PyTuple_Size(names) && distinct; ++i)
    for (Py_ssize_t j = 0; j < i && distinct; ++j)
      distinct = PyUnicode_Compare(PyTuple_GetItem(names, i), PyTuple_GetItem(names, j)) != 0;
  return PyCMethod_New(distinct ? &kDistinctAttributeRecord : &kAttributeRecord, names, nullptr,
                       nullptr);
}

PyObject* op_text_record(PyObject*, PyObject* name) noexcept {
  if (!PyUnicode_CheckExact(name)) {
    PyErr_SetString(PyExc_TypeError, "_text_record() expects a str");
    return nullptr;
  }
  Ref names = Ref::steal(PyTuple_Pack(1, name));
  if (!names) return nullptr;
  return PyCMethod_New(&kTextRecord, names.get(), nullptr, nullptr);
}

PyError adapted_value_error(std::string_view type_name, PyError error) {
  Ref exc = error.exception();
  if (!PyErr_GivenExceptionMatches(exc.get(), PyExc_TypeError)) return error;
  Ref text = Ref::steal(PyObject_Str(exc.get()));
  if (!text) return PyError::fetch();
  Ref what = Ref::steal(
      PyUnicode_FromFormat("what its adapter returned cannot be encoded (%U)", text.get()));
  return failure(type_name, what.get(), exc.get());
}

}  // namespace korvane
