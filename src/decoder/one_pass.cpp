// src/decoder/one_pass.cpp: checking and building a document in writer
// order together, without the reader's table of entry offsets.
#include "decoder/one_pass.h"

#include <vector>

#include "decoder/engine.h"
#include "decoder/memo.h"
#include "format/format.h"
#include "format/reader.h"
#include "py/depth_guard.h"
#include "py/gc_pause.h"

namespace korvane::decoder {

namespace {

namespace layout = format::layout;

// In writer order entry n is the n-th entry reached, each child is the next
// entry in the table, and the entries follow one another in the input, so
// a cursor finds each one where its container's children end. Every entry
// is memoised, so a Reference needs no mark of its target: it names an
// earlier entry that is either finished or a list, dict or set under
// construction (which the memo holds from the start, as the exact build
// does). Everything else stops the pass: a child out of order, a forward
// Reference, one to a tuple or frozenset being built, a key or set element
// other than a str, int, float, bool, None or bytes (whose hashing might
// run code or take long), a Dataclass entry, a truncation, an unknown tag.
// Hot loop: it reads the entry bytes raw, checking each read as the reader
// does.
// A key or set element that hashes in bounded time (bytes cache their
// hash) and that the exact build lets through without a charge that fails.
inline bool hashes_plainly(PyObject* key) {
  return !might_hash_slowly(key) || Py_IS_TYPE(key, &PyBytes_Type);
}

class OnePass {
 public:
  explicit OnePass(const format::DocumentHead& head)
      : doc_(head.doc),
        p_(head.doc.input.data() + head.objects_at),
        end_(head.doc.input.data() + head.doc.input.size()),
        count_(head.object_count),
        memo_(head.object_count),
        decoded_(head.doc.string_count(), 0) {}
  OnePass(const OnePass&) = delete;
  OnePass& operator=(const OnePass&) = delete;
  ~OnePass() {
    for (uint32_t n = 0; n < next_; ++n) Py_XDECREF(memo_[n]);
  }

  // The root, when the whole table was built and every text is UTF-8.
  Ref run() {
    PyObject* root = take();
    if (!root || next_ != count_ || !texts_are_utf8()) return Ref();
    return Ref::borrow(root);
  }

 private:
  // The next entry, built and memoised; borrowed from the memo. Null when
  // this pass stops (with an error set if making an object failed).
  [[gnu::always_inline]] inline PyObject* take();
  [[gnu::always_inline]] inline PyObject* child(const uint8_t* slot) {
    return layout::u32_at(slot) == next_ ? take() : nullptr;
  }
  // The child slots of the container at `p`, `width` u32s per item; null
  // when they do not fit. The cursor moves past them.
  const uint8_t* slots(const uint8_t* p, size_t left, size_t width) {
    if (left < 4 || (left - 4) / (4 * width) < layout::count(p)) return nullptr;
    p_ = layout::payload(p) + 4 * width * layout::count(p);
    return layout::payload(p);
  }
  [[gnu::noinline]] PyObject* build_list(uint32_t n, const uint8_t* p, size_t left);
  [[gnu::noinline]] PyObject* build_dict(uint32_t n, const uint8_t* p, size_t left);
  [[gnu::noinline]] PyObject* build_set(uint32_t n, const uint8_t* p, size_t left, bool frozen);
  [[gnu::noinline]] PyObject* build_tuple(uint32_t n, const uint8_t* p, size_t left);
  PyObject* decode_text(uint32_t index) {
    const std::string_view text = doc_.text(index);
    PyObject* str = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
    if (str) decoded_[index] = 1;
    return str;
  }
  bool texts_are_utf8() const {
    for (uint32_t i = 0; i < decoded_.size(); ++i)
      if (!decoded_[i] && format::text_fault(doc_, i)) return false;
    return true;
  }

  const format::ParsedDocument& doc_;
  const uint8_t* p_;  // the next entry's tag
  const uint8_t* const end_;
  const uint32_t count_;
  uint32_t next_ = 0;  // the number of the entry at p_
  ZeroedArray<PyObject*> memo_;  // a strong reference per entry built
  std::vector<uint8_t> decoded_;
  NestingBound bound_;
};

inline PyObject* OnePass::take() {
  if (next_ == count_ || p_ == end_) return nullptr;
  const uint32_t n = next_++;
  const uint8_t* const p = p_;
  const size_t left = static_cast<size_t>(end_ - p) - 1;
  PyObject* obj;
  switch (layout::tag(p)) {
    case format::kTagNone:
    case format::kTagTrue:
    case format::kTagFalse:
      obj = new_plain(p, end_);
      p_ = p + 1;
      break;
    case format::kTagInt: {
      const size_t size = format::varint_extent(p + 1, left);
      if (size == 0) return nullptr;
      obj = new_plain(p, end_);
      p_ = p + 1 + size;
      break;
    }
    case format::kTagFloat:
      if (left < 8) return nullptr;
      obj = new_plain(p, end_);
      p_ = p + 9;
      break;
    case format::kTagStr:
      if (left < 4 || layout::str_index(p) >= decoded_.size()) return nullptr;
      obj = decode_text(layout::str_index(p));
      p_ = p + 5;
      break;
    case format::kTagReference:
      if (left < 4 || layout::reference_target(p) >= n) return nullptr;
      obj = memo_[layout::reference_target(p)];
      if (!obj) return nullptr;  // a tuple or frozenset being built
      Py_INCREF(obj);
      p_ = p + 5;
      break;
    case format::kTagBytes:
      if (left < 4 || left - 4 < layout::count(p)) return nullptr;
      obj = new_bytes(layout::payload(p), layout::count(p)).release();
      p_ = layout::payload(p) + layout::count(p);
      break;
    case format::kTagList: return build_list(n, p, left);
    case format::kTagTuple: return build_tuple(n, p, left);
    case format::kTagDict: return build_dict(n, p, left);
    case format::kTagSet: return build_set(n, p, left, false);
    case format::kTagFrozenSet: return build_set(n, p, left, true);
    default: return nullptr;  // a Dataclass entry or an unknown tag
  }
  if (!obj) return nullptr;
  memo_[n] = obj;
  return obj;
}

PyObject* OnePass::build_list(uint32_t n, const uint8_t* p, size_t left) {
  const uint8_t* const children = slots(p, left, 1);
  if (!children) return nullptr;
  const uint32_t count = layout::count(p);
  PyObject* const list = memo_[n] = PyList_New(count);
  if (!list) return nullptr;
  DepthGuard guard;
  if (!guard.enter(bound_, kWhere)) return nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    PyObject* item = child(children + 4 * size_t{i});
    if (!item) return nullptr;
    Py_INCREF(item);
    PyList_SetItem(list, i, item);
  }
  return list;
}

PyObject* OnePass::build_dict(uint32_t n, const uint8_t* p, size_t left) {
  const uint8_t* const children = slots(p, left, 2);
  if (!children) return nullptr;
  const uint32_t count = layout::count(p);
  PyObject* const dict = memo_[n] = PyDict_New();
  if (!dict) return nullptr;
  DepthGuard guard;
  if (!guard.enter(bound_, kWhere)) return nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    PyObject* key = child(children + 8 * size_t{i});
    if (!key || !hashes_plainly(key)) return nullptr;
    PyObject* value = child(children + 8 * size_t{i} + 4);
    if (!value || PyDict_SetItem(dict, key, value) < 0) return nullptr;
  }
  return dict;
}

// A set is memoised from the start, as a list is; a frozenset only once
// it is finished.
PyObject* OnePass::build_set(uint32_t n, const uint8_t* p, size_t left, bool frozen) {
  const uint8_t* const children = slots(p, left, 1);
  if (!children) return nullptr;
  const uint32_t count = layout::count(p);
  Ref set = Ref::steal(frozen ? PyFrozenSet_New(nullptr) : PySet_New(nullptr));
  if (!set) return nullptr;
  if (!frozen) memo_[n] = Ref::borrow(set.get()).release();
  DepthGuard guard;
  if (!guard.enter(bound_, kWhere)) return nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    PyObject* item = child(children + 4 * size_t{i});
    if (!item || !hashes_plainly(item) || PySet_Add(set.get(), item) < 0) return nullptr;
  }
  if (frozen) memo_[n] = Ref::borrow(set.get()).release();
  return set.get();
}

PyObject* OnePass::build_tuple(uint32_t n, const uint8_t* p, size_t left) {
  const uint8_t* const children = slots(p, left, 1);
  if (!children) return nullptr;
  const uint32_t count = layout::count(p);
  Ref tuple = Ref::steal(PyTuple_New(count));
  if (!tuple) return nullptr;
  {
    DepthGuard guard;
    if (!guard.enter(bound_, kWhere)) return nullptr;
    for (uint32_t i = 0; i < count; ++i) {
      PyObject* item = child(children + 4 * size_t{i});
      if (!item) return nullptr;
      Py_INCREF(item);
      PyTuple_SetItem(tuple.get(), i, item);
    }
  }
  return memo_[n] = tuple.release();
}

}  // namespace

Ref load_in_one_pass(const format::DocumentHead& head) {
  // Every entry takes one byte at least: a count the rest cannot hold is
  // the exact reader's to report.
  if (head.object_count > head.doc.input.size() - head.objects_at) return Ref();
  // No user code runs here, so nobody can observe the collector paused.
  GcPause pause;
  Ref built = OnePass(head).run();
  if (!built) PyErr_Clear();
  return built;
}

}  // namespace korvane::decoder
