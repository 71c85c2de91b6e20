// src/decoder/one_pass.h: the load of a document in writer order, checked
// and built in one pass over its bytes.
#pragma once

#include <Python.h>

#include <cstdint>
#include "format/reader.h"
#include "py/ref.h"

namespace korvane::decoder {

// The object graph of the document that `head` was read from, when it is
// one as the writer makes them without dataclass entries: every entry met
// in table order as the next child of its container, each Reference naming
// an earlier finished entry, every key and set element a str, int, float,
// bool, None or bytes, every text UTF-8. Anything else gives an empty Ref
// with no error set, having run no code but the interpreter's own; the
// caller then loads the document the exact way, which reports its errors.
// When it gives a graph, the exact way gives an equal one, shared objects
// and cycles alike.
Ref load_in_one_pass(const format::DocumentHead& head);

}  // namespace korvane::decoder
