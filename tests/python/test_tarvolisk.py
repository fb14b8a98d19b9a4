"""The package's functions: buffers of every kind in, frames and bare streams
round-tripped, damaged input refused with the library's reason."""
import array
import concurrent.futures
import importlib.metadata
import mmap
import pickle
import random
import re
from pathlib import Path

import numpy as np
import pytest

import tarvolisk
from samples import noise, words

TEXT = words(1, 200_000)
HEADER = 22  # a frame header with the content size
BLOCK_HEADER = 8


def buffer_kinds():
    """(name, object, the bytes it holds in memory order)."""
    data = TEXT[:50_000]
    floats = np.frombuffer(words(2, 8 * 6000), dtype=np.float64).reshape(60, 100)
    fortran = np.asfortranarray(floats)
    mapped = mmap.mmap(-1, len(data))
    mapped.write(data)
    return [
        ("bytes", data, data),
        ("bytearray", bytearray(data), data),
        ("memoryview", memoryview(data), data),
        ("memoryview slice", memoryview(data)[100:20_100], data[100:20_100]),
        ("uint8 array", np.frombuffer(data, dtype=np.uint8), data),
        ("float64 2-D array", floats, floats.tobytes()),
        ("Fortran-order array", fortran, fortran.tobytes(order="F")),
        ("array.array", array.array("d", floats.ravel()), floats.tobytes()),
        ("mmap", mapped, data),
    ]


@pytest.mark.parametrize("name,obj,content", buffer_kinds(), ids=[k[0] for k in buffer_kinds()])
def test_every_buffer_kind_round_trips(name, obj, content):
    frame = tarvolisk.compress(obj)
    assert type(frame) is bytes and len(frame) < len(content)
    assert tarvolisk.decompress(frame) == content
    assert tarvolisk.decompress(memoryview(frame)) == content
    stream = tarvolisk.compress_block(obj)
    assert type(stream) is bytes and len(stream) <= tarvolisk.compress_bound(len(content))
    assert tarvolisk.decompress_block(stream, len(content)) == content
    assert tarvolisk.decompress_block(bytearray(stream)) == content  # size found by walking the stream
    # Into preallocated buffers of several kinds.
    for out in (bytearray(len(content)), np.empty(len(content), dtype=np.uint8), mmap.mmap(-1, len(content))):
        assert tarvolisk.decompress_into(frame, out) == len(content)
        assert bytes(out) == content


def test_non_contiguous_and_read_only_buffers_are_refused():
    strided = np.arange(1000, dtype=np.int32)[::2]
    for call in (tarvolisk.compress, tarvolisk.compress_block, tarvolisk.decompress, tarvolisk.decompress_block):
        with pytest.raises(BufferError, match="data: a contiguous buffer is needed"):
            call(strided)
        with pytest.raises(BufferError, match="contiguous"):
            call(memoryview(TEXT)[::3])
        with pytest.raises(TypeError, match="data: a bytes-like object is needed, not 'str'"):
            call("text")
    frame = tarvolisk.compress(TEXT[:1000])
    with pytest.raises(BufferError, match="out: a writable contiguous buffer is needed"):
        tarvolisk.decompress_into(frame, bytes(1000))
    with pytest.raises(BufferError, match="out: a writable contiguous buffer is needed"):
        tarvolisk.decompress_into(frame, np.zeros(2000, dtype=np.uint8)[::2])


def test_empty_input():
    frame = tarvolisk.compress(b"")
    # The frame of empty content: its header, the end mark and XXH64 of nothing.
    assert frame[HEADER:] == bytes(4) + bytes.fromhex("99e9d85137db46ef")
    assert tarvolisk.decompress(frame) == b""
    assert tarvolisk.decompress_into(frame, bytearray()) == 0
    assert tarvolisk.compress_block(b"") == b""
    assert tarvolisk.decompress_block(b"", 0) == b""
    assert tarvolisk.decompress_block(b"") == b""
    with pytest.raises(tarvolisk.Error, match=r"empty input \(not a .tvk file\)") as caught:
        tarvolisk.decompress(b"")
    assert caught.value.offset == 0


def test_large_input_in_many_blocks_on_many_threads():
    content = words(3, 3 * 2**20 + 4321) + noise(4, 70_000)
    one = tarvolisk.compress(content, block_size=64 * 1024)
    # The frame does not depend on the thread count.
    assert tarvolisk.compress(content, block_size=64 * 1024, threads=4) == one
    assert tarvolisk.decompress(one) == content
    assert tarvolisk.decompress(one, threads=4) == content
    assert tarvolisk.decompress(one, threads=0) == content
    # Into a larger buffer: the content lands at its start, the rest is left alone.
    out = np.full(len(content) + 100, 7, dtype=np.uint8)
    assert tarvolisk.decompress_into(one, out, threads=3) == len(content)
    assert out[: len(content)].tobytes() == content and (out[len(content):] == 7).all()
    stream = tarvolisk.compress_block(content)
    assert tarvolisk.decompress_block(stream, len(content)) == content


def test_incompressible_blocks_are_stored_at_their_size():
    content = noise(10, 3 * 1024 + 5)
    frame = tarvolisk.compress(content, block_size=1024)
    # The header, 12 bytes a block, the end mark and the content checksum.
    assert len(frame) == HEADER + len(content) + 4 * 12 + 12
    assert tarvolisk.decompress(frame) == content


def test_frames_one_after_the_other_decode_to_their_contents_in_order():
    a, b = words(5, 30_000), noise(6, 5000)
    assert tarvolisk.decompress(tarvolisk.compress(a) + tarvolisk.compress(b) + tarvolisk.compress(b"")) == a + b


def _frame_of_two_blocks():
    content = words(7, 3000)
    return tarvolisk.compress(content, block_size=2048), content


def _damaged(change):
    frame, _ = _frame_of_two_blocks()
    damaged = bytearray(frame)
    change(damaged)
    return bytes(damaged)


def _flip(at):
    def change(frame):
        frame[at] ^= 0x01

    return change


DAMAGE = [
    # (what, change, message, offset)
    ("magic number", _flip(0), r"not a .tvk frame \(unknown magic number", 0),
    ("header byte", _flip(7), r"frame header checksum mismatch", 18),
    ("payload byte", _flip(HEADER + BLOCK_HEADER + 5), r"block 0 checksum mismatch \(stored [0-9a-f]{8}, computed", None),
    ("cut in the middle", lambda f: f.__delitem__(slice(100, None)), r"block 0 cut off", HEADER),
    ("cut before the content checksum", lambda f: f.__delitem__(slice(-3, None)), r"cut off in its content checksum",
     None),
    ("content checksum", _flip(-1), r"content checksum mismatch \(stored [0-9a-f]{16}, decoded content", None),
    ("bytes after the frame", lambda f: f.extend(b"junk"), r"unexpected data after frame 1: not a .tvk frame", None),
]


@pytest.mark.parametrize("what,change,message,offset", DAMAGE, ids=[d[0] for d in DAMAGE])
def test_damaged_frames_are_refused_with_the_reason_and_offset(what, change, message, offset):
    damaged = _damaged(change)
    out = bytearray(b"\xee" * 4000)
    for decode in (tarvolisk.decompress, lambda d: tarvolisk.decompress_into(d, out)):
        with pytest.raises(tarvolisk.Error, match=message) as caught:
            decode(damaged)
        error = caught.value
        if offset is not None:
            assert error.offset == offset, str(error)
        if error.offset is not None:
            assert f"at offset {error.offset})" in str(error)
    # Nothing of a frame whose checksums fail lands in the caller's buffer (a
    # wrong content checksum is found only once the blocks are decoded).
    if what != "content checksum":
        assert out == b"\xee" * 4000


def test_errors_survive_pickling_whole():
    with pytest.raises(tarvolisk.Error) as caught:
        tarvolisk.decompress_block(tarvolisk.compress_block(TEXT)[:-1], len(TEXT))
    again = pickle.loads(pickle.dumps(caught.value))
    assert type(again) is tarvolisk.Error and repr(type(again)) == "<class 'tarvolisk.Error'>"
    assert (str(again), again.offset, again.result) == (str(caught.value), caught.value.offset, 1)


def test_output_larger_than_the_room_given_is_refused():
    frame, content = _frame_of_two_blocks()
    with pytest.raises(tarvolisk.Error, match=r"the content of 3000 bytes does not fit in the output buffer of 2999"):
        tarvolisk.decompress_into(frame, bytearray(2999))
    assert tarvolisk.decompress(frame, max_size=3000) == content
    with pytest.raises(tarvolisk.Error, match=r"the frames hold 3000 bytes, more than max_size \(2999\)"):
        tarvolisk.decompress(frame, max_size=2999)
    with pytest.raises(ValueError, match="max_size must be 0 or more"):
        tarvolisk.decompress(frame, max_size=-1)


def test_damaged_streams_are_refused_with_the_library_result_and_offset():
    content = words(8, 20_000)
    stream = tarvolisk.compress_block(content)
    with pytest.raises(tarvolisk.Error, match=r"a token is cut off by the end of the stream \(stream offset \d+\)") as c:
        tarvolisk.decompress_block(stream[:-1], len(content))
    assert c.value.result == 1 and c.value.offset is not None and c.value.offset < len(stream)
    with pytest.raises(tarvolisk.Error, match="decodes to more than the 19999 bytes given") as c:
        tarvolisk.decompress_block(stream, len(content) - 1)
    assert c.value.result == 5
    with pytest.raises(tarvolisk.Error, match="decodes to 20000 bytes, not the 20001 given"):
        tarvolisk.decompress_block(stream, len(content) + 1)
    with pytest.raises(ValueError, match="size must be 0 or more"):
        tarvolisk.decompress_block(stream, -1)
    with pytest.raises(TypeError):
        tarvolisk.decompress_block(stream, 20000.0)
    assert tarvolisk.decompress_block(stream, np.int64(len(content))) == content
    # Damage anywhere: refused with a result code, or decoded to the size given; never anything else.
    rng = random.Random(9)
    refused = 0
    for _ in range(300):
        damaged = bytearray(stream)
        for _ in range(rng.randint(1, 4)):
            damaged[rng.randrange(len(damaged))] = rng.randrange(256)
        try:
            assert len(tarvolisk.decompress_block(damaged, len(content))) == len(content)
        except tarvolisk.Error as error:
            assert str(error).startswith("stream refused: ")
            assert error.result in range(1, 13) or str(error).endswith("not the 20000 given"), str(error)
            refused += 1
    assert refused > 0


def test_every_level_round_trips_and_bad_settings_are_refused():
    content = TEXT[:60_000]
    default = tarvolisk.compress(content)
    assert tarvolisk.compress(content, tarvolisk.LEVEL_DEFAULT) == default
    assert tarvolisk.compress_block(content, 5) == tarvolisk.compress_block(content)
    sizes = {}
    for level in range(tarvolisk.LEVEL_MIN, tarvolisk.LEVEL_MAX + 1):
        frame = tarvolisk.compress(content, np.int8(level) if level == 3 else level, block_size=16 * 1024)
        assert tarvolisk.decompress(frame) == content, level
        stream = tarvolisk.compress_block(content, level)
        assert tarvolisk.decompress_block(stream, len(content)) == content, level
        sizes[level] = len(stream)
    assert sizes[9] < sizes[5] < sizes[1]
    smallest = tarvolisk.compress_block(content, 9, decode_weight=0)
    fastest = tarvolisk.compress_block(content, 9, decode_weight=tarvolisk.DECODE_WEIGHT_FASTEST)
    assert len(smallest) <= len(fastest) <= sizes[5]
    assert tarvolisk.decompress_block(fastest, len(content)) == content
    # The frame does not depend on the thread count at any level.
    assert tarvolisk.compress(content, 9, block_size=8192, threads=4) == tarvolisk.compress(content, 9, block_size=8192)
    for call in (tarvolisk.compress, tarvolisk.compress_block):
        for level in (0, 10, -1):
            with pytest.raises(ValueError, match=r"level must be 1 .. 9, or None for the default \(5\), not"):
                call(content, level)
        with pytest.raises(TypeError):
            call(content, 2.5)
        for weight in (-1.0, 65.0, tarvolisk.DECODE_WEIGHT_FASTEST + 1, float("nan")):
            with pytest.raises(ValueError, match="decode_weight must be 0 .. 64"):
                call(content, 9, decode_weight=weight)
    with pytest.raises(ValueError, match="block_size 512 is outside"):
        tarvolisk.compress(TEXT, block_size=512)
    with pytest.raises(ValueError, match="threads must be 0"):
        tarvolisk.decompress(tarvolisk.compress(TEXT), threads=-1)


def test_threads_decode_at_once_and_alike():
    chunks = [words(seed, 300_000) for seed in range(8)]
    frames = [tarvolisk.compress(c) for c in chunks]
    streams = [tarvolisk.compress_block(c) for c in chunks]
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        for _ in range(3):
            assert list(pool.map(tarvolisk.decompress, frames)) == chunks
            assert list(pool.map(tarvolisk.decompress_block, streams, map(len, chunks))) == chunks
        assert list(pool.map(tarvolisk.compress, chunks)) == frames


def test_the_version_is_the_library_version():
    cmake = (Path(__file__).resolve().parents[2] / "CMakeLists.txt").read_text()
    stated = re.search(r"project\(Tarvolisk VERSION ([0-9.]+)", cmake).group(1)
    assert tarvolisk.__version__ == tarvolisk.library_version() == stated
    assert importlib.metadata.version("tarvolisk") == stated
