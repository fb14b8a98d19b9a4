"""Chunked arrays compressed and read by a Dask cluster of worker processes."""
import json

import dask.array as da
import numpy as np
import pytest
from distributed import Client, LocalCluster

import tarvolisk
from samples import words
from tarvolisk.codec import Tarvolisk


@pytest.fixture(scope="module")
def client():
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
        with Client(cluster) as c:
            yield c


def _workers_imported_the_codec(client):
    import sys

    return all(client.run(lambda: "tarvolisk.codec" in sys.modules).values())


def test_cluster_writes_and_reads_back_a_chunked_store(client, tmp_path):
    # Text bytes and numbers: a 2-D array of text, and a float field with a little noise.
    text = np.frombuffer(words(11, 3 * 2**20), dtype=np.uint8).reshape(768, 4096)
    rng = np.random.default_rng(12)
    grid = np.linspace(0, 8 * np.pi, 512)
    field = (np.sin(grid)[:, None] * np.cos(grid)[None, :] + rng.normal(0, 1e-3, (512, 512))).astype(np.float32)
    for name, data, chunks in (("text", text, (256, 2048)), ("field", field, (128, 256))):
        path = str(tmp_path / f"{name}.zarr")
        # The workers compress the chunks and write the store...
        da.from_array(data, chunks=chunks).to_zarr(path, compressor=Tarvolisk())
        meta = json.loads((tmp_path / f"{name}.zarr" / ".zarray").read_text())
        assert meta["compressor"]["id"] == "tarvolisk"
        # ...and read it back: every chunk decoded on a worker, compared there.
        stored = da.from_zarr(path)
        assert stored.chunks == da.from_array(data, chunks=chunks).chunks
        equal = (stored == da.from_array(data, chunks=chunks)).all().compute()
        assert bool(equal)
        np.testing.assert_array_equal(stored.compute(), data)
    assert _workers_imported_the_codec(client)
    # The text is stored smaller than it is.
    stored_bytes = sum(p.stat().st_size for p in (tmp_path / "text.zarr").iterdir() if p.name[0] != ".")
    assert stored_bytes < text.nbytes / 2
    # A damaged chunk: the worker's refusal reaches the client whole.
    chunk = tmp_path / "text.zarr" / "1.1"
    damaged = bytearray(chunk.read_bytes())
    damaged[-20] ^= 0x40
    chunk.write_bytes(bytes(damaged))
    with pytest.raises(tarvolisk.Error, match="checksum mismatch") as caught:
        da.from_zarr(str(tmp_path / "text.zarr")).sum().compute()
    assert caught.value.offset is not None
