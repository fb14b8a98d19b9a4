"""The numcodecs codec: its config, its entry point, and zarr arrays stored with it."""
import json
import subprocess
import sys

import numcodecs
import numpy as np
import pytest
import zarr

import tarvolisk
from samples import words
from tarvolisk.codec import Tarvolisk


def test_config_round_trips_through_json_and_the_registry():
    for codec in (Tarvolisk(), Tarvolisk(block_size=4096), Tarvolisk(level=9, decode_weight=2.0)):
        config = json.loads(json.dumps(codec.get_config()))
        assert config == {"id": "tarvolisk", "level": codec.level, "decode_weight": codec.decode_weight,
                          "block_size": codec.block_size}
        again = numcodecs.get_codec(config)
        assert type(again) is Tarvolisk and again == codec
        assert Tarvolisk.from_config({k: v for k, v in config.items() if k != "id"}) == codec
    assert Tarvolisk(block_size=4096) != Tarvolisk() != Tarvolisk(level=1)
    assert repr(Tarvolisk()) == "Tarvolisk(level=None, decode_weight=None, block_size=1048576)"
    # A store's config from before the decode weight was written still opens.
    assert numcodecs.get_codec({"id": "tarvolisk", "level": None, "block_size": 4096}) == Tarvolisk(block_size=4096)


def test_bad_settings_are_refused():
    with pytest.raises(ValueError, match="level must be 1 .. 9"):
        Tarvolisk(level=12)
    with pytest.raises(ValueError, match="decode_weight must be 0 .. 64"):
        Tarvolisk(level=9, decode_weight=-3)
    with pytest.raises(ValueError, match="block_size 100 is outside"):
        Tarvolisk(block_size=100)


def test_the_entry_point_finds_the_codec_without_an_import():
    # A fresh interpreter that never imports tarvolisk: numcodecs loads it by id.
    program = (
        "import sys, numcodecs\n"
        "codec = numcodecs.get_codec({'id': 'tarvolisk'})\n"
        "print(type(codec).__module__, type(codec).__name__)\n"
    )
    found = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, check=True)
    assert found.stdout.split() == ["tarvolisk.codec", "Tarvolisk"]


ARRAYS = [
    np.frombuffer(words(1, 40_000), dtype=np.uint8),
    np.linspace(0, 1, 5000, dtype=np.float32).reshape(50, 100),
    np.asfortranarray(np.arange(6000, dtype=np.int64).reshape(60, 100)),
    np.array(["alpha", "beta", "gamma"] * 100),
    np.arange(0, 2000, dtype="datetime64[s]"),
    np.array([], dtype=np.float64),
]


@pytest.mark.parametrize("array", ARRAYS, ids=lambda a: f"{a.dtype}{list(a.shape)}")
def test_encode_decode_with_and_without_out(array):
    codec = Tarvolisk(block_size=8192)
    encoded = codec.encode(array)
    assert tarvolisk.decompress(encoded) == array.tobytes(order="A")
    order = "F" if array.flags.f_contiguous and not array.flags.c_contiguous else "C"
    decoded = np.frombuffer(codec.decode(encoded), dtype=array.dtype).reshape(array.shape, order=order)
    np.testing.assert_array_equal(decoded, array)
    out = np.empty_like(array)
    assert codec.decode(encoded, out=out) is out
    np.testing.assert_array_equal(out, array)


def test_decode_into_an_output_of_another_size_is_refused():
    codec = Tarvolisk()
    encoded = codec.encode(np.arange(100, dtype=np.int32))
    with pytest.raises(tarvolisk.Error, match="the chunk holds 400 bytes, the output buffer 800"):
        codec.decode(encoded, out=np.empty(200, dtype=np.int32))


def test_zarr_array_round_trips_and_damaged_chunks_are_refused(tmp_path):
    data = np.frombuffer(words(2, 600_000), dtype=np.uint8).reshape(600, 1000)
    path = str(tmp_path / "text.zarr")
    stored = zarr.array(data, chunks=(200, 500), compressor=Tarvolisk(), store=zarr.DirectoryStore(path))
    assert stored.nchunks == 6
    meta = json.loads((tmp_path / "text.zarr" / ".zarray").read_text())
    assert meta["compressor"] == {"id": "tarvolisk", "level": None, "decode_weight": None, "block_size": 1 << 20}
    chunk = tmp_path / "text.zarr" / "1.1"
    assert chunk.stat().st_size < 100_000 / 2
    reopened = zarr.open_array(path, mode="r")
    np.testing.assert_array_equal(reopened[:], data)
    np.testing.assert_array_equal(reopened[150:250, 400:600], data[150:250, 400:600])
    # One flipped bit in one chunk: that chunk is refused, not read as wrong bytes.
    damaged = bytearray(chunk.read_bytes())
    damaged[len(damaged) // 2] ^= 0x04
    chunk.write_bytes(bytes(damaged))
    with pytest.raises(tarvolisk.Error, match="checksum mismatch"):
        zarr.open_array(path, mode="r")[:]
    np.testing.assert_array_equal(zarr.open_array(path, mode="r")[:200], data[:200])
