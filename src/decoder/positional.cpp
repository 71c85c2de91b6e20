// src/decoder/positional.cpp: the bound positional constructors.
#include "decoder/positional.h"

#include <array>
#include <optional>

#include "py/attributes.h"
#include "py/convert.h"
#include "py/process_state.h"

namespace korvane::decoder {

namespace {

struct Positional {
  PyObject* cls = nullptr;       // held for the life of the process
  PyObject* positional = nullptr;  // a tuple of str
  PyObject* keywords = nullptr;    // a tuple of str
  newfunc make = nullptr;          // the class's new slot, when it alone builds
};

std::array<Positional, 8> g_bound{};
size_t g_bound_count = 0;

// The datetime class whose pickle state is written here, and the type every
// tzinfo must be of; both held for the life of the process.
PyObject* g_datetime = nullptr;
PyTypeObject* g_tzinfo = nullptr;
newfunc g_datetime_new = nullptr;

// The new slot of an immutable class whose init slot is object's own, or
// null. Calling such a class runs the new slot and then object's init, which
// accepts any arguments once the class has a new slot of its own: the slot
// alone gives the same object. The class is immutable, so this stays true.
newfunc sole_new_slot(PyObject* cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  void* make = PyType_GetSlot(type, Py_tp_new);
  if (!make || make == g_state.object_new_slot ||
      PyType_GetSlot(type, Py_tp_init) != PyType_GetSlot(&PyBaseObject_Type, Py_tp_init))
    return nullptr;
  return reinterpret_cast<newfunc>(make);
}

// cls(*args, **kwargs), through the new slot alone when that is the same.
Ref call_fixed(PyObject* cls, newfunc make, PyObject* args, PyObject* kwargs) {
  if (make) return Ref::steal(make(reinterpret_cast<PyTypeObject*>(cls), args, kwargs));
  return Ref::steal(PyObject_Call(cls, args, kwargs));
}

// The argument tuple of one call of a bound class's constructor. A tuple
// that the last call left to us alone is filled again rather than made
// anew; once the call is over its items are dropped at once, as the end of
// a tuple made for the call would drop them, so no object lives longer.
class CallArgs {
 public:
  template <class Item>
  CallArgs(Ref* spare, Py_ssize_t count, Item item) : spare_(spare) {
    const bool again = spare && *spare && Py_REFCNT(spare->get()) == 1 &&
                       PyTuple_Size(spare->get()) == count;
    PyObject* tuple = again ? spare->get() : PyTuple_New(count);
    if (!tuple) return;
    // Filled while only one reference is held, as a tuple's items must be.
    for (Py_ssize_t i = 0; i < count; ++i)
      PyTuple_SetItem(tuple, i, Ref::borrow(item(i)).release());  // drops a None when again
    args_ = again ? Ref::borrow(tuple) : Ref::steal(tuple);
    if (spare && !again) *spare = Ref::borrow(tuple);
  }
  CallArgs(const CallArgs&) = delete;
  CallArgs& operator=(const CallArgs&) = delete;
  ~CallArgs() {
    if (!spare_ || !args_ || spare_->get() != args_.get()) return;
    args_ = Ref();
    PyObject* tuple = spare_->get();
    if (Py_REFCNT(tuple) != 1) {
      *spare_ = Ref();  // the call kept it: it is the keeper's now
      return;
    }
    for (Py_ssize_t i = 0, n = PyTuple_Size(tuple); i < n; ++i)
      PyTuple_SetItem(tuple, i, Ref::borrow(Py_None).release());
  }
  PyObject* get() const { return args_.get(); }

 private:
  Ref* spare_;
  Ref args_;
};

// Is `name` exactly the str `expected` (an exact str)? Comparing two exact
// strs cannot fail.
bool same_name(PyObject* name, PyObject* expected) {
  return name == expected ||
         (PyUnicode_CheckExact(name) && PyUnicode_Compare(name, expected) == 0);
}

bool matches(const Positional& bound, std::span<const Ref> names) {
  const Py_ssize_t np = PyTuple_Size(bound.positional);
  const Py_ssize_t nk = PyTuple_Size(bound.keywords);
  if (static_cast<Py_ssize_t>(names.size()) != np + nk) return false;
  for (Py_ssize_t i = 0; i < np; ++i)
    if (!same_name(names[static_cast<size_t>(i)].get(), PyTuple_GetItem(bound.positional, i)))
      return false;
  for (Py_ssize_t i = 0; i < nk; ++i)
    if (!same_name(names[static_cast<size_t>(np + i)].get(), PyTuple_GetItem(bound.keywords, i)))
      return false;
  return true;
}

// The value of an exact int in [low, high]; none for anything else.
std::optional<long> in_range(PyObject* value, long low, long high) {
  if (!PyLong_CheckExact(value)) return std::nullopt;
  int overflow = 0;
  const long v = PyLong_AsLongAndOverflow(value, &overflow);
  if (overflow || v < low || v > high) return std::nullopt;
  return v;
}

long days_in_month(long year, long month) {
  static constexpr long kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return kDays[month - 1] + (month == 2 && leap);
}

// datetime(year, month, day, hour, minute, second, microsecond, tzinfo,
// fold=fold) as datetime(state[, tzinfo]): its pickle state, ten bytes that
// its constructor copies as they are. Taken only when the fields are all in
// the range that the keyword call accepts, exact ints, and tzinfo is None or
// of the tzinfo type, as that call requires; so both give the same object.
// Empty, no error set, for anything else: the general call decides.
PyResult<Ref> datetime_from_state(std::span<const Ref> values, Ref* spare) {
  static constexpr long kLow[] = {1, 1, 1, 0, 0, 0, 0};
  static constexpr long kHigh[] = {9999, 12, 31, 23, 59, 59, 999999};
  long f[7];
  for (size_t i = 0; i < 7; ++i) {
    const auto v = in_range(values[i].get(), kLow[i], kHigh[i]);
    if (!v) return Ref();
    f[i] = *v;
  }
  const auto fold = in_range(values[8].get(), 0, 1);
  PyObject* tzinfo = values[7].get();
  if (!fold || f[2] > days_in_month(f[0], f[1]) ||
      (tzinfo != Py_None && !PyType_IsSubtype(Py_TYPE(tzinfo), g_tzinfo)))
    return Ref();
  const char state[10] = {
      static_cast<char>(f[0] >> 8),  static_cast<char>(f[0] & 0xFF),
      static_cast<char>(f[1] | (*fold << 7)), static_cast<char>(f[2]),
      static_cast<char>(f[3]),       static_cast<char>(f[4]),
      static_cast<char>(f[5]),       static_cast<char>(f[6] >> 16),
      static_cast<char>((f[6] >> 8) & 0xFF), static_cast<char>(f[6] & 0xFF)};
  Ref bytes = Ref::steal(PyBytes_FromStringAndSize(state, sizeof state));
  if (!bytes) return PyError::fetch();
  PyObject* const args[] = {bytes.get(), tzinfo};
  CallArgs packed(spare, tzinfo == Py_None ? 1 : 2, [&](Py_ssize_t i) { return args[i]; });
  if (!packed.get()) return PyError::fetch();
  return check(call_fixed(g_datetime, g_datetime_new, packed.get(), nullptr).release());
}

// Does datetime(state) give what the keyword call gives, on this
// interpreter? Checked once, on a value with every field set and fold 1.
bool state_matches_call(PyObject* cls) {
  Ref args = Ref::steal(Py_BuildValue("(iiiiiii)", 2024, 2, 29, 13, 14, 15, 123456));
  Ref kwargs = Ref::steal(Py_BuildValue("{s:i}", "fold", 1));
  if (!args || !kwargs) return false;
  Ref expected = Ref::steal(PyObject_Call(cls, args.get(), kwargs.get()));
  if (!expected) return false;
  std::vector<Ref> values;
  for (Py_ssize_t i = 0; i < 7; ++i) values.push_back(Ref::borrow(PyTuple_GetItem(args.get(), i)));
  values.push_back(Ref::borrow(Py_None));
  values.push_back(Ref::borrow(PyDict_GetItemString(kwargs.get(), "fold")));
  g_datetime = cls;
  g_datetime_new = sole_new_slot(cls);
  auto got = datetime_from_state(values, nullptr);
  g_datetime = nullptr;
  g_datetime_new = nullptr;
  if (!got || !*got) return false;
  Ref a = Ref::steal(PyObject_Repr(expected.get()));
  Ref b = Ref::steal(PyObject_Repr(got->get()));
  return a && b && PyUnicode_Compare(a.get(), b.get()) == 0;
}

}  // namespace

PyObject* op_bind_datetime_state(PyObject*, PyObject* args) noexcept {
  PyObject *cls, *tzinfo;
  if (!PyArg_ParseTuple(args, "OO:_bind_datetime_state", &cls, &tzinfo)) return nullptr;
  const bool fixed = PyType_Check(cls) && Py_TYPE(cls) == &PyType_Type &&
                     (PyType_GetFlags(reinterpret_cast<PyTypeObject*>(cls)) &
                      Py_TPFLAGS_IMMUTABLETYPE) &&
                     PyType_Check(tzinfo);
  if (!fixed) {
    PyErr_SetString(PyExc_TypeError, "_bind_datetime_state() expects two immutable classes");
    return nullptr;
  }
  if (g_datetime) Py_RETURN_NONE;
  g_tzinfo = reinterpret_cast<PyTypeObject*>(tzinfo);
  const bool same = state_matches_call(cls);
  PyErr_Clear();
  if (same) {
    g_datetime = Ref::borrow(cls).release();
    g_datetime_new = sole_new_slot(cls);
    Py_INCREF(tzinfo);
  } else {
    g_tzinfo = nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* op_bind_positional(PyObject*, PyObject* args) noexcept {
  PyObject *cls, *positional, *keywords;
  if (!PyArg_ParseTuple(args, "OO!O!:_bind_positional", &cls, &PyTuple_Type, &positional,
                        &PyTuple_Type, &keywords))
    return nullptr;
  const bool fixed = PyType_Check(cls) && Py_TYPE(cls) == &PyType_Type &&
                     (PyType_GetFlags(reinterpret_cast<PyTypeObject*>(cls)) &
                      Py_TPFLAGS_IMMUTABLETYPE);
  if (!fixed || !all_exact_str(positional) || !all_exact_str(keywords)) {
    PyErr_SetString(PyExc_TypeError,
                    "_bind_positional() expects an immutable class and two tuples of str");
    return nullptr;
  }
  for (size_t i = 0; i < g_bound_count; ++i)
    if (g_bound[i].cls == cls) Py_RETURN_NONE;
  if (g_bound_count == g_bound.size()) Py_RETURN_NONE;  // the rest keep the keyword call
  g_bound[g_bound_count++] = Positional{Ref::borrow(cls).release(),
                                        Ref::borrow(positional).release(),
                                        Ref::borrow(keywords).release(), sole_new_slot(cls)};
  Py_RETURN_NONE;
}

PyResult<Ref> call_positionally(PyObject* cls, std::span<const Ref> names,
                                std::span<const Ref> values, BoundMatch* match) {
  const Positional* bound = nullptr;
  if (match && match->cls.get() == cls) {
    bound = static_cast<const Positional*>(match->bound);
  } else {
    for (size_t i = 0; i < g_bound_count && !bound; ++i)
      if (g_bound[i].cls == cls) bound = &g_bound[i];
    if (bound && !matches(*bound, names)) bound = nullptr;
    // A binding added later is only missed: the keyword call gives the same.
    if (match) *match = BoundMatch{Ref::borrow(cls), bound, Ref()};
  }
  if (!bound || names.size() != values.size()) return Ref();
  Ref* const spare = match ? &match->spare_args : nullptr;
  if (cls == g_datetime && values.size() == 9) {
    KV_ASSIGN_OR_RETURN(Ref built, datetime_from_state(values, spare));
    if (built) return built;
  }
  const Py_ssize_t np = PyTuple_Size(bound->positional);
  CallArgs args(spare, np, [&](Py_ssize_t i) { return values[static_cast<size_t>(i)].get(); });
  if (!args.get()) return PyError::fetch();
  Ref kwargs;
  if (PyTuple_Size(bound->keywords) > 0) {
    kwargs = Ref::steal(PyDict_New());
    if (!kwargs) return PyError::fetch();
    for (Py_ssize_t i = 0; i < PyTuple_Size(bound->keywords); ++i)
      if (PyDict_SetItem(kwargs.get(), PyTuple_GetItem(bound->keywords, i),
                         values[static_cast<size_t>(np + i)].get()) < 0)
        return PyError::fetch();
  }
  return check(call_fixed(cls, bound->make, args.get(), kwargs.get()).release());
}

namespace {

// A code attribute that is an int; -1 when it cannot be read.
long code_number(PyObject* code, const char* name) {
  Ref value = Ref::steal(PyObject_GetAttrString(code, name));
  const long n = value && PyLong_CheckExact(value.get()) ? PyLong_AsLong(value.get()) : -1;
  if (PyErr_Occurred()) PyErr_Clear();
  return n;
}

// Does `code` take `self` and then exactly `names`, in order, each an
// ordinary parameter? A call by position then binds each as by name.
bool takes_exactly(PyObject* code, std::span<const Ref> names) {
  constexpr long kVarargs = 0x04, kVarkeywords = 0x08;  // the code flags
  const auto n = static_cast<long>(names.size());
  if (code_number(code, "co_argcount") != n + 1 || code_number(code, "co_posonlyargcount") != 0 ||
      code_number(code, "co_kwonlyargcount") != 0)
    return false;
  const long flags = code_number(code, "co_flags");
  if (flags < 0 || (flags & (kVarargs | kVarkeywords))) return false;
  Ref varnames = Ref::steal(PyObject_GetAttrString(code, "co_varnames"));
  if (!varnames || !PyTuple_Check(varnames.get()) || PyTuple_Size(varnames.get()) < n + 1) {
    PyErr_Clear();
    return false;
  }
  for (long i = 0; i < n; ++i) {
    PyObject* param = PyTuple_GetItem(varnames.get(), i + 1);
    if (!PyUnicode_CheckExact(param) || !same_name(names[static_cast<size_t>(i)].get(), param))
      return false;
  }
  return true;
}

}  // namespace

PyResult<Ref> call_init_positionally(PyObject* cls, std::span<const Ref> names,
                                     std::span<const Ref> values, InitShape& shape) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  if (names.size() != values.size() || Py_TYPE(cls) != &PyType_Type ||
      PyType_GetSlot(type, Py_tp_new) != g_state.object_new_slot ||
      PyType_GetSlot(type, Py_tp_init) != g_state.python_init_slot)
    return Ref();
  // The lookup the init slot makes itself; on a class whose metatype is
  // `type`, reading a function through it runs no code.
  Ref init = Ref::steal(PyObject_GetAttr(cls, g_state.str_init));
  Ref code = init && Py_TYPE(init.get()) == g_state.function_type
                 ? Ref::steal(PyObject_GetAttr(init.get(), g_state.str_code))
                 : Ref();
  if (!code) {
    PyErr_Clear();
    return Ref();
  }
  if (code.get() != shape.code.get()) {
    shape.by_position = takes_exactly(code.get(), names);
    shape.code = std::move(code);
  }
  if (!shape.by_position) return Ref();
  Ref args = new_tuple(values, static_cast<Py_ssize_t>(values.size()));
  if (!args) return PyError::fetch();
  return check(PyObject_Call(cls, args.get(), nullptr));
}

}  // namespace korvane::decoder
