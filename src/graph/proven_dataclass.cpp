// src/graph/proven_dataclass.cpp: dataclass instances written without any
// code of the program running, while none has run in the walk.
//
// The plain way to write an instance asks dataclasses.is_dataclass, reads
// `__dataclass_fields__`, the two version names and each field by
// attribute lookup, and from then on lets user code run: every later
// object is remembered and the collector runs again. For a class whose
// reads all run in C with answers that only code of the program could
// change, the walk reads the answers once per call and keeps them while no
// such code runs (the flag `user_code` is still off):
//   - is_dataclass answers True (known_dataclass, stock.cpp);
//   - the generic lookup of an instance attribute takes a data descriptor
//     of the class first, then the instance dict, then the class's value.
//     The class's value of each field, of the version names and of
//     `__dataclass_fields__` is absent or has no __get__, so what the
//     instance dict holds wins, and the class's value otherwise;
//   - the version is absent or an exact int, whose conversion runs no code;
//   - the type's name is not a built-in one, which would take that branch.
// For each instance, its dict (the one the lookup reads) must hold exactly
// the fields, in their order, as exact strs: then no version name and no
// `__dataclass_fields__` is there, each field is what the lookup gives,
// and reading the dict compares nothing. Otherwise the instance goes the
// plain way. Getting the dict makes it if the instance had none yet, which
// the interpreter does for `obj.__dict__` too.
// A class whose instances have no dict (`__slots__`) needs no such check:
// each field's class value must be a slot's own descriptor, a data
// descriptor whose read runs only C, and the instance can hide no version
// name. Its fields are read by attribute lookup, which reaches that read.
#include <string>
#include <string_view>

#include "py/class_dicts.h"
#include "py/convert.h"
#include "py/stock.h"
#include "graph/capture.h"

namespace korvane::graph::detail {

namespace {

bool built_in_name(std::string_view name) {
  for (std::string_view taken : {"int", "str", "set", "bool", "list", "dict", "float", "bytes",
                                 "tuple", "NoneType", "frozenset"})
    if (name == taken) return true;
  return false;
}

bool is_special_name(PyObject* key) {
  return PyUnicode_Compare(key, g_state.str_dataclass_fields) == 0 ||
         PyUnicode_Compare(key, g_state.str_korvane_version) == 0 ||
         PyUnicode_Compare(key, g_state.str_meridel_version) == 0;
}

bool has_get(PyObject* value) {
  return PyType_GetSlot(Py_TYPE(value), Py_tp_descr_get) != nullptr;
}

// The type of the descriptors that `__slots__` makes, taken from one of
// `type`'s own; held for the life of the process.
PyTypeObject* member_descriptor_type() {
  static PyTypeObject* const member = []() -> PyTypeObject* {
    Ref dict = Ref::steal(
        PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyType_Type), "__dict__"));
    Ref offset = dict ? Ref::steal(PyObject_GetItem(dict.get(), g_state.str_dictoffset)) : Ref();
    if (!offset) {
      PyErr_Clear();
      return nullptr;
    }
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(offset.get()));
    return reinterpret_cast<PyTypeObject*>(Ref::borrow(type).release());
  }();
  return member;
}

// Is the class's value of a field what the plain read of it defers to? With
// an instance dict: absent or without __get__, so the dict's value wins.
// Without one: a slot's own descriptor, whose read runs only C.
bool field_read_plainly(const ProvenClass& c, PyObject* value) {
  if (c.slots) return value && Py_TYPE(value) == member_descriptor_type();
  return !value || !has_get(value);
}

// The fields of the class, each an exact str, none special, each read as
// field_read_plainly says. False when any is otherwise.
bool read_fields(const ClassDicts& dicts, ProvenClass& c) {
  Ref fields;
  if (!dicts.find(g_state.str_dataclass_fields, fields) || !fields) return false;
  Ref list = Ref::steal(PyDict_Keys(fields.get()));
  c.keys = list ? Ref::steal(PyList_AsTuple(list.get())) : Ref();
  if (!c.keys) return false;
  const Py_ssize_t n = PyTuple_Size(c.keys.get());
  if (n > static_cast<Py_ssize_t>(format::kMaxFields)) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* key = PyTuple_GetItem(c.keys.get(), i);
    Ref value;
    if (!PyUnicode_CheckExact(key) || is_special_name(key) || !dicts.find(key, value) ||
        !field_read_plainly(c, value.get()))
      return false;
    auto text = utf8_view(key);
    if (!text) return false;
    c.texts.push_back(*text);
  }
  return true;
}

// The version as the plain read gives it: the first name found, when its
// value is an exact int; a value out of range is 0.
bool read_version(const ClassDicts& dicts, ProvenClass& c) {
  for (PyObject* name : {g_state.str_korvane_version, g_state.str_meridel_version}) {
    Ref value;
    if (!dicts.find(name, value)) return false;
    if (!value) continue;
    if (!PyLong_CheckExact(value.get())) return false;
    auto version = index_to_u32(value.get());
    c.version = version ? *version : 0;
    return true;
  }
  c.version = 0;
  return true;
}

// Proves `type` as the file comment says; null when it cannot.
ProvenClass* prove(CaptureState& s, PyObject* type) {
  if (s.proven.size() >= kMaxProven) return nullptr;
  ClassDicts dicts;
  ProvenClass c;
  if (!dicts.open(type) || !known_dataclass(type, dicts)) return nullptr;
  Ref offset = Ref::steal(PyObject_GetAttr(type, g_state.str_dictoffset));
  if (!offset || !PyLong_CheckExact(offset.get())) {
    PyErr_Clear();
    return nullptr;
  }
  c.slots = PyLong_AsSsize_t(offset.get()) == 0;  // no instance dict
  if (!read_fields(dicts, c) || !read_version(dicts, c)) {
    PyErr_Clear();
    return nullptr;
  }
  Ref name = Ref::steal(PyObject_GetAttr(type, g_state.str_name));
  if (!name || !PyUnicode_CheckExact(name.get())) {
    PyErr_Clear();
    return nullptr;
  }
  auto text = utf8_view(name.get());
  if (!text || built_in_name(*text)) return nullptr;
  c.name.assign(*text);
  c.type = Ref::borrow(type);
  s.proven.push_back(std::move(c));
  return &s.proven.back();
}

ProvenClass* proven_class(CaptureState& s, PyObject* type) {
  for (ProvenClass& c : s.proven)
    if (c.type.get() == type) return &c;
  return prove(s, type);
}

// Does `dict` hold exactly the names of `keys`, in that order, as exact strs?
bool holds_exactly(PyObject* dict, PyObject* keys) {
  const Py_ssize_t n = PyTuple_Size(keys);
  if (PyDict_Size(dict) != n) return false;
  Py_ssize_t pos = 0, i = 0;
  PyObject *key, *value;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    PyObject* expected = PyTuple_GetItem(keys, i++);
    if (key != expected && (!PyUnicode_CheckExact(key) || PyUnicode_Compare(key, expected) != 0))
      return false;
  }
  return i == n;
}

}  // namespace

std::optional<PyResult<uint32_t>> capture_proven(CaptureState& s, PyObject* obj) {
  ProvenClass* c = proven_class(s, reinterpret_cast<PyObject*>(Py_TYPE(obj)));
  if (!c) return std::nullopt;
  Ref dict;
  if (!c->slots) {
    dict = Ref::steal(PyObject_GenericGetDict(obj, nullptr));
    if (!dict || !PyDict_CheckExact(dict.get()) || !holds_exactly(dict.get(), c->keys.get())) {
      PyErr_Clear();
      return std::nullopt;
    }
  }
  if (!c->type_id) {
    auto id = register_dataclass(s, c->name, c->texts, c->version);
    if (!id) return PyResult<uint32_t>(std::move(id).error());
    c->type_id = *id;
  }
  // The class entry may move as others are proven below: keep what is used.
  // A slot is read by its descriptor, which runs no code.
  Ref keys = Ref::borrow(c->keys.get());
  return capture_fields(s, obj, *c->type_id, keys.get(), static_cast<uint32_t>(c->texts.size()),
                        dict.get());
}

}  // namespace korvane::graph::detail
