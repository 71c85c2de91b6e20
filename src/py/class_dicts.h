// src/py/class_dicts.h: a class's own attributes, found as the generic
// attribute lookup of its instances finds them, without running any code.
#pragma once

#include <Python.h>

#include <vector>

#include "py/ref.h"

namespace korvane {

// Is `type` a type whose attributes cannot be set?
bool immutable_type(PyObject* type) noexcept;

// The dicts of a class's MRO, in order. It opens only for a class whose
// attributes are read by the interpreter's own code alone: the class and
// every class of its MRO have exactly `type` as metatype, and the dicts of
// the mutable ones hold only exact str keys, so that looking an exact str
// up in them compares strs and nothing else. What it finds stays true while
// no code of the program runs.
class ClassDicts {
 public:
  // False, with no error set, when any condition fails.
  bool open(PyObject* type);

  // The value of `name` (an exact str) in the first dict of the MRO that
  // holds it; empty when none does. False, with no error set, when a dict
  // could not be read.
  bool find(PyObject* name, Ref& found) const;

 private:
  std::vector<Ref> dicts_;  // the classes' mapping proxies
};

}  // namespace korvane
