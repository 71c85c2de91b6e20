// src/decoder/one_pass.cpp: checking and building a document in writer
// order together, without the reader's table of entry offsets, in one loop
// with an explicit stack of open containers.
#include "decoder/one_pass.h"

#include <vector>

#include "core/buffer.h"
#include "decoder/engine.h"
#include "format/format.h"
#include "format/reader.h"
#include "py/gc_pause.h"

namespace korvane::decoder {

namespace {

namespace layout = format::layout;

// A key or set element that hashes in bounded time (bytes cache their
// hash) and that the exact build lets through without a charge that fails.
inline bool hashes_plainly(PyObject* key) {
  return !might_hash_slowly(key) || Py_IS_TYPE(key, &PyBytes_Type);
}

// In writer order entry n is the n-th entry reached, each child is the next
// entry in the table, and the entries follow one another in the input, so
// a cursor finds each one where its container's children end. Everything
// else stops the pass: a child out of order, a forward Reference, one to a
// tuple or frozenset being built, a key or set element other than a str,
// int, float, bool, None or bytes (whose hashing might run code or take
// long), a key or element equal to one before it, a Dataclass entry, a
// truncation, an unknown tag, the nesting limit.
//
// The memo holds a borrowed pointer per entry: every object built stays
// owned by its container, or by the stack while it is open, until the pass
// ends, since nothing built is ever dropped. Only a repeated dict key or set
// element drops one, and the pass stops at once then, before any lookup.
// Hot loop: it reads the entry bytes raw, checking each read as the reader
// does.
class OnePass {
 public:
  explicit OnePass(const format::DocumentHead& head)
      : doc_(head.doc),
        p_(head.doc.input.data() + head.objects_at),
        end_(head.doc.input.data() + head.doc.input.size()),
        count_(head.object_count),
        limit_(Py_GetRecursionLimit()),
        memo_block_(SpareBuffer::take(SpareSlot::LoadMemo)),
        decoded_(head.doc.string_count(), 0) {
    const size_t need = size_t{count_} * sizeof(PyObject*);
    if (memo_block_.capacity() < need) memo_block_ = ByteBuffer(need);
    // The bytes in use are the ones given back to the system when memory
    // is tight, once the load is over.
    memo_ = reinterpret_cast<PyObject**>(memo_block_.extend(need));
    stack_.swap(t_spare_stack);  // no load runs inside another, but one could
  }
  OnePass(const OnePass&) = delete;
  OnePass& operator=(const OnePass&) = delete;
  ~OnePass() {
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      Py_XDECREF(f.key);
      Py_DECREF(f.container);
      stack_.pop_back();
    }
    for (int i = 0; i < entered_; ++i) Py_LeaveRecursiveCall();
    if (stack_.capacity() > t_spare_stack.capacity() &&
        stack_.capacity() * sizeof(Frame) <= SpareBuffer::kMaxSpare)
      stack_.swap(t_spare_stack);
    SpareBuffer::give(std::move(memo_block_), SpareSlot::LoadMemo);
  }

  // The root, when the whole table was built and every text is UTF-8.
  Ref run();

 private:
  // An open container: its object and the slots of the children to come.
  struct Frame {
    PyObject* container;  // owned until handed to its parent
    PyObject* key;        // a dict's key waiting for its value, owned
    const uint8_t* slot;  // the next child's slot
    const uint8_t* slots_end;
    uint32_t n;
    uint32_t items;  // children handed in (pairs for a dict)
    uint8_t tag;
  };
  enum class Step : uint8_t { Value, Opened, Stop };
  // The stack's block is kept for the thread's next load, warm.
  static thread_local std::vector<Frame> t_spare_stack;

  // Builds entry next_ at the cursor: a finished object (new reference) in
  // `out`, or a container with children opened on the stack.
  [[gnu::always_inline]] inline Step build_next(PyObject*& out);
  Step open(uint32_t n, const uint8_t* p, size_t left, PyObject*& out);
  // The root, once the whole table is built and every text is UTF-8.
  Ref finish(PyObject* root) {
    Ref held = Ref::steal(root);
    if (next_ != count_ || !texts_are_utf8()) return Ref();
    return held;
  }
  // Hands a finished container (a new reference, consumed either way) to
  // its parent, the container on top.
  bool hand_in(Frame& f, PyObject* obj);
  // Each consumes its references either way.
  [[gnu::always_inline]] inline bool add_pair(Frame& f, PyObject* key, PyObject* value);
  [[gnu::always_inline]] inline bool add_element(Frame& f, PyObject* item);
  // How a list's or tuple's slot is filled, stealing the item.
  static auto item_setter(const Frame& f) {
    return f.tag == format::kTagList ? PyList_SetItem : PyTuple_SetItem;
  }
  // The next child of `f` must be the next entry.
  bool want_next(Frame& f) {
    if (layout::u32_at(f.slot) != next_) return false;
    f.slot += 4;
    return true;
  }
  // Closes the finished container on top; a new reference to it.
  PyObject* close() {
    Frame& f = stack_.back();
    PyObject* obj = f.container;
    if (f.tag == format::kTagTuple || f.tag == format::kTagFrozenSet) memo_[f.n] = obj;
    stack_.pop_back();
    --depth_;
    return obj;
  }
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
  // Nesting: the open containers, against sys.getrecursionlimit(); and the
  // deepest level entered in the interpreter's own count, which is left only
  // when the pass ends. Nothing in the pass looks at that count meanwhile,
  // and entering each new deepest level once fails exactly where entering
  // every level on the way down and leaving it on the way up would.
  const int limit_;
  int depth_ = 0;
  int entered_ = 0;
  ByteBuffer memo_block_;
  PyObject** memo_;  // borrowed, entries below next_ only
  std::vector<Frame> stack_;
  std::vector<uint8_t> decoded_;
};

thread_local std::vector<OnePass::Frame> OnePass::t_spare_stack;

Ref OnePass::run() {
  PyObject* item;
  Step step = build_next(item);
  if (step == Step::Stop) return Ref();
  if (step == Step::Value) return finish(item);
  // The container on top gets its children until one opens a container,
  // which goes on top, or the last is in: then it is closed and goes to
  // its parent.
  for (;;) {
    Frame* const f = &stack_.back();
    switch (f->tag) {
      case format::kTagList:
      case format::kTagTuple: {
        const auto set_item = item_setter(*f);
        while (f->slot != f->slots_end) {
          if (!want_next(*f)) return Ref();
          step = build_next(item);
          if (step == Step::Opened) goto opened;
          if (step == Step::Stop) return Ref();
          set_item(f->container, f->items++, item);
        }
        break;
      }
      case format::kTagDict:
        while (f->slot != f->slots_end) {
          // A key that opens a container would not hash plainly: stop there.
          if (!want_next(*f) || build_next(item) != Step::Value) return Ref();
          PyObject* const key = item;
          if (!hashes_plainly(key) || !want_next(*f)) {
            Py_DECREF(key);
            return Ref();
          }
          step = build_next(item);
          if (step == Step::Opened) {
            // The value's frame is on top now; the key waits in its owner's.
            stack_[stack_.size() - 2].key = key;
            goto opened;
          }
          if (step == Step::Stop) {
            Py_DECREF(key);
            return Ref();
          }
          if (!add_pair(*f, key, item)) return Ref();
        }
        break;
      default:  // a set or frozenset, whose elements open nothing
        while (f->slot != f->slots_end) {
          if (!want_next(*f) || build_next(item) != Step::Value) return Ref();
          if (!add_element(*f, item)) return Ref();
        }
        break;
    }
    item = close();
    if (stack_.empty()) return finish(item);
    if (!hand_in(stack_.back(), item)) return Ref();
  opened:;
  }
}

inline OnePass::Step OnePass::build_next(PyObject*& out) {
  if (next_ == count_ || p_ == end_) return Step::Stop;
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
      if (size == 0) return Step::Stop;
      obj = new_plain(p, end_);
      p_ = p + 1 + size;
      break;
    }
    case format::kTagFloat:
      if (left < 8) return Step::Stop;
      obj = new_plain(p, end_);
      p_ = p + 9;
      break;
    case format::kTagStr:
      if (left < 4 || layout::str_index(p) >= decoded_.size()) return Step::Stop;
      obj = decode_text(layout::str_index(p));
      p_ = p + 5;
      break;
    case format::kTagReference:
      if (left < 4 || layout::reference_target(p) >= n) return Step::Stop;
      obj = memo_[layout::reference_target(p)];
      if (!obj) return Step::Stop;  // a tuple or frozenset being built
      Py_INCREF(obj);
      p_ = p + 5;
      break;
    case format::kTagBytes:
      if (left < 4 || left - 4 < layout::count(p)) return Step::Stop;
      obj = new_bytes(layout::payload(p), layout::count(p)).release();
      p_ = layout::payload(p) + layout::count(p);
      break;
    case format::kTagList:
    case format::kTagTuple:
    case format::kTagDict:
    case format::kTagSet:
    case format::kTagFrozenSet: return open(n, p, left, out);
    default: return Step::Stop;  // a Dataclass entry or an unknown tag
  }
  if (!obj) return Step::Stop;
  memo_[n] = out = obj;
  return Step::Value;
}

OnePass::Step OnePass::open(uint32_t n, const uint8_t* p, size_t left, PyObject*& out) {
  if (left < 4) return Step::Stop;
  const uint8_t tag = layout::tag(p);
  const size_t width = tag == format::kTagDict ? 2 : 1;
  const uint32_t count = layout::count(p);
  if (uint64_t{count} * 4 * width > left - 4) return Step::Stop;
  const uint8_t* const children = layout::payload(p);
  p_ = children + 4 * width * count;
  // Every container takes a level, an empty one too, as the exact build's.
  const int level = depth_ + 1;
  if (level > limit_) return Step::Stop;
  if (level > entered_) {
    if (Py_EnterRecursiveCall(kWhere) != 0) return Step::Stop;
    entered_ = level;
  }
  PyObject* obj;
  switch (tag) {
    case format::kTagList: obj = PyList_New(count); break;
    case format::kTagTuple: obj = PyTuple_New(count); break;
    case format::kTagDict: obj = PyDict_New(); break;
    case format::kTagSet: obj = PySet_New(nullptr); break;
    default: obj = PyFrozenSet_New(nullptr); break;
  }
  if (!obj) return Step::Stop;
  // A list, dict or set is there for References from the start; a tuple or
  // frozenset only once it is finished.
  const bool late = tag == format::kTagTuple || tag == format::kTagFrozenSet;
  memo_[n] = late ? nullptr : obj;
  if (count == 0) {
    memo_[n] = out = obj;
    return Step::Value;
  }
  depth_ = level;
  stack_.push_back(Frame{obj, nullptr, children, p_, n, 0, tag});
  return Step::Opened;
}

bool OnePass::hand_in(Frame& f, PyObject* obj) {
  switch (f.tag) {
    case format::kTagList:
    case format::kTagTuple: item_setter(f)(f.container, f.items++, obj); return true;
    case format::kTagDict: {
      PyObject* const key = f.key;
      f.key = nullptr;
      return add_pair(f, key, obj);
    }
    default: Py_DECREF(obj); return false;  // a container is no set element here
  }
}

inline bool OnePass::add_pair(Frame& f, PyObject* key, PyObject* value) {
  const int status = PyDict_SetItem(f.container, key, value);
  Py_DECREF(value);
  Py_DECREF(key);
  // A key equal to an earlier one replaced that pair's value: stop.
  return status == 0 && PyDict_Size(f.container) == ++f.items;
}

inline bool OnePass::add_element(Frame& f, PyObject* item) {
  if (!hashes_plainly(item)) {
    Py_DECREF(item);
    return false;
  }
  const int status = PySet_Add(f.container, item);
  Py_DECREF(item);
  // An element equal to an earlier one was dropped: stop.
  return status == 0 && PySet_Size(f.container) == ++f.items;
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
