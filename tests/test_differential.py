"""Every fast path of `_korvane` against the plain reference in oracle.py:
generated graphs, held and as temporaries, byte for byte on writing and
object for object on reading, in writer order and permuted."""

from __future__ import annotations

import dataclasses
import gc
import io
import os
import struct
import sys
import traceback

import graphs
import oracle
import pytest
from builders import (
    BYTES,
    DATACLASS,
    DICT,
    FROZENSET,
    INT,
    LIST,
    NONE,
    REF,
    SET,
    STR,
    TUPLE,
    document,
    header,
    string_table,
    type_entry,
    type_table,
    u32,
)
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

import _korvane
from korvane import _reconstruct

SETTINGS = settings(
    max_examples=int(os.environ.get("KORVANE_EXAMPLES", "1000")),
    deadline=None,
    suppress_health_check=list(HealthCheck),
)


def outcome(load, data: bytes):
    try:
        return load(data), None
    except (ValueError, TypeError, RecursionError) as e:
        return None, (type(e), str(e))


def assert_same_outcome(data: bytes) -> object:
    got, error = outcome(_korvane.loads, data)
    want, want_error = outcome(oracle.decode, data)
    assert error == want_error
    if error is None:
        graphs.assert_same(got, want)
    return got


@SETTINGS
@given(graphs.recipes())
def test_dumps_of_held_and_temporary_graphs_is_the_plain_walk(recipe):
    held = graphs.materialize(recipe)
    want = oracle.encode(held[0])
    assert _korvane.dumps(held[0]) == want
    assert _korvane.dumps(graphs.temporary(recipe)) == want
    buffer = io.BytesIO()
    _korvane.dump(graphs.temporary(recipe), buffer)
    assert buffer.getvalue() == want


@SETTINGS
@given(graphs.recipes(), st.randoms(use_true_random=False))
def test_loads_is_the_plain_build_in_writer_order_and_permuted(recipe, rnd):
    data = oracle.encode(graphs.temporary(recipe))
    got = assert_same_outcome(data)
    if got is not None and not any(k in graphs.UNORDERED for k, _ in recipe):
        assert _korvane.dumps(got) == data  # and writes the same bytes again
    order = list(range(1, len(oracle.Parsed(data).entries)))
    rnd.shuffle(order)
    assert_same_outcome(oracle.renumber(data, [0] + order))


# Documents whose loading starts in one pass over the bytes and, part way
# through with objects built, must go the exact way; and some it finishes.
@pytest.mark.parametrize(
    "data",
    [
        document([LIST(1), NONE, INT(7)]),
        document([LIST(1, 2), REF(2), INT(5)]),
        document([LIST(1, 2, 3), STR(0), REF(1), REF(2)], strings=["k"]),
        document([TUPLE(1), LIST(2), REF(0)]),
        document([LIST(1, 2), FROZENSET(3), REF(1), INT(1)]),
        document([DICT((1, 4)), TUPLE(2, 3), INT(1), INT(2), NONE]),
        document([DICT((1, 2)), STR(0), REF(0)], strings=["self"]),
        document([SET(1), REF(0)]),
        document([DICT((1, 2)), BYTES(b"k"), REF(1)]),
        document([LIST(2, 1), INT(1), INT(2)]),
        # A repeated key or element drops an object that a later Reference
        # names: the one pass stops before that Reference is read.
        document(
            [DICT((1, 2), (3, 4), (5, 6)), STR(0), LIST(), STR(0), INT(1), STR(1)]
            + [REF(2)],
            strings=["k", "r"],
        ),
        document([LIST(1, 4), SET(2, 3), STR(0), STR(0), REF(3)], strings=["ab"]),
        document([LIST(1, 4), FROZENSET(2, 3), INT(1000), INT(1000), REF(3)]),
    ],
    ids="unreached forward-ref ref-chain tuple-in-itself ref-to-frozenset tuple-key "
    "dict-self set-self bytes-key out-of-order repeated-key repeated-element "
    "repeated-frozen-element".split(),
)
def test_loads_handed_from_one_pass_to_the_exact_build(data):
    assert_same_outcome(data)


@pytest.mark.parametrize(
    "data, message",
    [
        (document([LIST(1, 2), INT(1), INT(300)[:-1]]), "Invalid data: int truncated"),
        (
            document([LIST(1), STR(0)], strings=["ok", b"\xff"]),
            "Invalid UTF-8 in string table",
        ),
        (document([LIST(1), STR(3)], strings=["a"]), "Invalid string index: 3"),
        (document([LIST(1, 2), NONE, b"\x7f"]), "Unknown tag: 0x7F"),
        (
            document([LIST(1, 2), INT(1), LIST()])[:-3],
            "Invalid data: list count truncated",
        ),
        (document([LIST(1, 2), INT(1), DATACLASS(0)]), "Invalid type_id: 0"),
        (
            header() + string_table([]) + type_table([]) + u32(5) + NONE,
            "Invalid data: tag truncated",
        ),
    ],
)
def test_one_pass_leaves_errors_to_the_exact_build(data, message):
    with pytest.raises(ValueError, match=f"^{message}"):
        _korvane.loads(data)


def with_spare_type(data: bytes) -> bytes | None:
    """`data`, whose type table is empty, with one type that no entry can
    name: loading it never takes the one-pass build, and means the same."""
    try:
        pos = 15
        for _ in range(struct.unpack_from("<I", data, 11)[0]):
            pos += 4 + struct.unpack_from("<I", data, pos)[0]
        if struct.unpack_from("<I", data, pos)[0]:
            return None
    except struct.error:
        return None
    return data[:pos] + u32(1) + type_entry(0, 2**32 - 1, 0, []) + data[pos + 4 :]


def test_one_pass_meets_the_interpreters_own_count_as_the_exact_build_does():
    # Loaded from ever deeper Python frames, 60 levels of nesting fail at the
    # same frame depth both ways on every version.
    x = None
    for _ in range(60):
        x = [x]
    data = _korvane.dumps(x)
    twin = with_spare_type(data)

    def at_depth(frames: int, doc: bytes):
        return at_depth(frames - 1, doc) if frames else outcome(_korvane.loads, doc)

    old = sys.getrecursionlimit()
    sys.setrecursionlimit(len(traceback.extract_stack()) + 120)
    try:
        for frames in range(0, 100, 3):
            got, want = at_depth(frames, data), at_depth(frames, twin)
            assert got[1] == want[1], frames
            if want[1] is None:
                graphs.assert_same(got[0], want[0])
    finally:
        sys.setrecursionlimit(old)


@SETTINGS
@given(graphs.recipes(), st.randoms(use_true_random=False))
def test_one_pass_and_the_exact_build_agree_on_mutated_documents(recipe, rnd):
    data = bytearray(oracle.encode(graphs.temporary(recipe)))
    for _ in range(rnd.randint(0, 3)):
        pos, kind = rnd.randrange(len(data)), rnd.randrange(3)
        if kind == 0:
            data[pos] ^= 1 << rnd.randrange(8)
        elif kind == 1:
            del data[pos : pos + rnd.randint(1, 8)]
        else:
            word = rnd.choice([0, 1, 2, 2**32 - 1, rnd.randrange(64)])
            data[pos : pos + 4] = struct.pack("<I", word)
    twin = with_spare_type(bytes(data))
    assume(twin is not None)
    got, error = outcome(_korvane.loads, bytes(data))
    want, want_error = outcome(_korvane.loads, twin)
    if error and "type_id" in error[1]:
        return  # a Dataclass entry: the twin's type is the difference
    assert error == want_error
    if error is None:
        graphs.assert_same(got, want)


@pytest.mark.parametrize(
    "make",
    [
        lambda: (lambda d: (d.__setitem__("self", d), d)[1])({"a": 1}),
        lambda: (lambda x: (x.append(x), x)[1])([1]),
        lambda: (lambda x: (x.append((x,)), x[0])[1])([]),
        lambda: (lambda x: (x.append(frozenset({1})), (x, x[0]))[1])([]),
    ],
    ids=["dict-self", "list-self", "tuple-through-list", "shared-frozenset"],
)
def test_temporary_roots_keep_their_cycles(make):
    data = _korvane.dumps(make())
    assert data == oracle.encode(make())
    graphs.assert_same(_korvane.loads(data), oracle.decode(data))


def test_a_collection_cannot_move_objects_behind_a_plain_walk():
    # A finalizer run by a collection in the middle of the walk would put an
    # object the walk has passed (and, holding it alone, not remembered) where
    # the walk meets it again.
    inner = []
    graph = [[inner], {1}, []]  # iterating the set allocates a tracked object
    del inner

    class Mover:
        def __del__(self):
            graph[2].append(graph[0][0])

    mover = Mover()
    mover.cycle = mover
    del mover
    threshold = gc.get_threshold()
    gc.set_threshold(1)
    try:
        data = _korvane.dumps(graph)
    finally:
        gc.set_threshold(*threshold)
    gc.collect()
    back = _korvane.loads(data)
    assert not back[2] or back[2][0] is back[0][0]
    assert graph[2] and gc.isenabled()  # the finalizer ran, after the walk


def test_user_code_runs_with_the_collector_as_the_caller_left_it():
    seen = []

    class Probe(graphs.Pair):
        @property
        def right(self):
            seen.append(gc.isenabled())
            return 1

        @right.setter
        def right(self, value):
            pass

    _korvane.dumps([{1}, Probe(1, 2)])
    gc.disable()
    try:
        _korvane.dumps([{1}, Probe(1, 2)])
    finally:
        gc.enable()
    assert seen == [True, False]


# -- dataclasses written without their reads -----------------------------------
# Each graph is built twice, for _korvane and for the oracle; what the
# program's code logs on the way (with the collector's state, which the walk
# restores before any such code) must match as well as the bytes.


def _made(ns=None, fields=("a", "b"), name="R", **kw):
    return dataclasses.make_dataclass(name, list(fields), namespace=ns or {}, **kw)


class _SameHash:
    """A non-str key that hashes as the field name "a"; logs its comparisons."""

    def __init__(self, log):
        self.log = log

    def __hash__(self):
        return hash("a")

    def __eq__(self, other):
        self.log.append("eq")
        return False


class _Text(str):
    def __eq__(self, other):
        self.log.append("eq")  # type: ignore[attr-defined]
        return str.__eq__(self, other)

    __hash__ = str.__hash__


class _Logged:
    """A data descriptor: every read and write is logged."""

    def __set_name__(self, owner, name):
        self.name = name

    def __get__(self, obj, owner=None):
        return self if obj is None else obj.log.append("get") or obj.__dict__[self.name]

    def __set__(self, obj, value):
        obj.__dict__[self.name] = value


def _prop(log, value):
    return property(lambda r: log.append(gc.isenabled()) or value)


def _pair(cls, edit=lambda r: None):
    first, second = cls(1, "x"), cls(2.5, [None, 7])
    edit(first)
    return [first, second, first, 2**62 + 1, "tail"]


def _with(edit, **kw):
    return lambda log: _pair(_made(**kw), lambda r: edit(r, log))


def _key(r, key, log):
    value = r.__dict__.pop("a")
    key.log = log
    r.__dict__[key] = value


def _later(change):
    def make(log):
        cls = _made()
        first = cls(None, [2])
        # Reading a runs `change` before b is read.
        first.a = graphs.FieldHook(lambda: change(cls, first, log))
        return [first, cls(3, 4), first]

    return make


def _meta(log):
    cls = type("Meta", (type,), {})("R", (), {"__annotations__": {"a": int, "b": int}})
    return _pair(dataclasses.dataclass(cls))


def _odd_class_key(log):
    base = _made()
    return _pair(type("R", (base,), {_SameHash(log): 1}))


def _wrapped_slot(log):
    cls = _made(slots=True)
    slot = cls.__dict__["b"]
    read = _prop(log, None).fget
    cls.b = property(lambda r: read(r) or slot.__get__(r), slot.__set__)
    return _pair(cls)


def _reordered(r, log):
    r.__dict__["a"] = r.__dict__.pop("a")


@pytest.mark.parametrize(
    "make",
    [
        lambda log: _pair(_made()),
        lambda log: _pair(_made({"__korvane_version__": 2**40})),
        lambda log: _pair(_made({"__korvane_version__": -1, "__meridel_version__": 3})),
        lambda log: _pair(_made({"__meridel_version__": 7})),
        lambda log: _pair(_made({"__korvane_version__": "9"})),
        lambda log: [_made(fields=("a", "__korvane_version__"))(1, 2)],
        lambda log: [_made()(1, 2), _made(fields=("a", "c"))(1, 2)],  # one name
        lambda log: _pair(_made({"__korvane_version__": _prop(log, 4)})),
        _with(lambda r, log: setattr(r, "__korvane_version__", 9)),
        _with(lambda r, log: setattr(r, "extra", 1)),
        _with(_reordered),
        _with(lambda r, log: r.__dict__.__setitem__(_SameHash(log), 1)),
        _with(lambda r, log: _key(r, _Text("a"), log)),
        _with(lambda r, log: r.__dict__.__setitem__("__dataclass_fields__", {"b": 0})),
        lambda log: _pair(_made({"__class__": _prop(log, graphs.FieldHook)})),
        lambda log: _pair(_made({"__getattr__": lambda r, n: log.append(n) or 0})),
        lambda log: _pair(_made({"b": _Logged(), "log": log})),
        lambda log: _pair(_made({"b": staticmethod(len)}, ("a", ("b", object, 0)))),
        lambda log: _pair(_made(slots=True)),
        _with(lambda r, log: delattr(r, "b"), slots=True),
        _wrapped_slot,
        lambda log: _pair(_made(name="list")),
        _meta,
        _odd_class_key,
        _later(lambda c, first, log: setattr(first, "b", "changed")),
        _later(lambda c, first, log: setattr(c, "__korvane_version__", 5)),
        _later(lambda c, first, log: setattr(c, "b", _prop(log, 0))),
        _later(lambda c, first, log: setattr(dataclasses, "is_dataclass", lambda o: 0)),
    ],
)
def test_dataclasses_read_without_code_are_the_plain_walk(make, monkeypatch):
    monkeypatch.setattr(dataclasses, "is_dataclass", dataclasses.is_dataclass)

    def run(encode):
        log = []
        try:
            return encode(make(log)), log
        except (TypeError, AttributeError) as e:
            return type(e), log

    assert run(_korvane.dumps) == run(oracle.encode)


# -- classes called by position when that binds as the keywords do ------------


def _swapped(self, b, a):
    self.a, self.b = a, b


def _recording(self, *args, **kw):
    self.a, self.b = args, kw


def _replacing(self, a, b):
    self.a, self.b = a, b
    if a == 3:  # the next instance meets the new __init__
        type(self).__init__ = _swapped


def _recoded():
    def __init__(self, a, b):
        self.a, self.b = a, b
        if a == 3:
            type(self).__init__.__code__ = _swapped.__code__

    return __init__


def _new(cls, *args, **kw):
    obj = object.__new__(cls)
    obj.new_got = (args, kw)
    return obj


class _Meta(type):
    def __call__(cls, *args, **kw):
        obj = super().__call__(*args, **kw)
        obj.meta_got = (args, kw)
        return obj


@pytest.mark.parametrize(
    "namespace, meta",
    [
        (lambda: {}, type),
        (lambda: {"__init__": _swapped}, type),
        (lambda: {"__init__": lambda self, a, /, b: None}, type),
        (lambda: {"__init__": lambda self, a, *, b: None}, type),
        (lambda: {"__init__": lambda self, x, y: None}, type),
        (lambda: {"__init__": _recording}, type),
        (lambda: {"__init__": _replacing}, type),
        (lambda: {"__init__": _recoded()}, type),
        (lambda: {"__new__": _new}, type),
        (lambda: {}, _Meta),
    ],
)
def test_classes_are_called_as_with_their_fields_as_keywords(namespace, meta):
    def build():
        base = dataclasses.make_dataclass("Shape", ["a", "b"])
        return meta("Shape", (base,), namespace())

    def outcome(make):
        try:
            return [vars(obj) for obj in make()]
        except TypeError as e:
            return str(e)

    plain = dataclasses.make_dataclass("Shape", ["a", "b"])
    data = _korvane.dumps([plain(1, 2), plain(3, 4), plain(5, 6)])
    cls = build()
    want = outcome(lambda: [cls(a=1, b=2), cls(a=3, b=4), cls(a=5, b=6)])
    with _reconstruct._isolated():
        _reconstruct.register(build())
        # The second load finds the class in make_class's cache from the start.
        for _ in range(2):
            assert outcome(lambda: _korvane.loads(data)) == want
