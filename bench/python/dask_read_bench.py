"""Zarr stores read by a Dask cluster: Tarvolisk beside numcodecs' LZ4, Zstd and Blosc(lz4).

Each data set is written once per codec to a zarr store (--chunk-mib MiB chunks) by a
LocalCluster of --workers worker processes (one thread each), and then read
back by the same workers: every chunk is loaded and decoded on a worker, and
only its size comes back, so that the read time is the store's reading and
decoding (the files are in the page cache: no disk time). Read MB/s are 10^6
bytes of decoded array per second, best of --rounds reads (the stores of a
data set take turns in each round); write s is the one
write, compression included. Every store is checked against its data once.
"1 core MB/s" is the codec alone: the store's chunks, already in memory,
decoded in this process on one thread (into the chunk's array, as zarr does).

Data sets:
  text      kjv.txt and oui.csv of the corpus, repeated up to --min-mb MB
  code      gold.cc, gdb.elf and binutils-100M.tar of the corpus, the same
  float32   a smooth 2-D field with noise (simulation output), --numeric-mb MB
  int32     counts around a slow trend (sensor readings), --numeric-mb / 2 MB
On the numeric sets the table also has Tarvolisk after numcodecs' Shuffle
filter (the bytes of each element position together, as Blosc does inside).
--tarvolisk picks the Tarvolisk rows: "default", or levels with an optional
decode weight ("1,9:2": level 1, and level 9 with the weight 2).

  python3 bench/python/dask_read_bench.py [--corpus DIR] [--workers 4] [--rounds 3]
      [--min-mb 256] [--numeric-mb 256] [--chunk-mib 8] [--tarvolisk default] [--tmp DIR]
"""
import argparse
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

import dask
import dask.array as da
import numcodecs
import numcodecs.blosc
import numpy as np
import zarr
from distributed import Client, LocalCluster
from numcodecs import LZ4, Blosc, Shuffle, Zstd

import tarvolisk
from tarvolisk.codec import Tarvolisk

CHUNK = 1 << 20  # bytes of a chunk (--chunk-mib)


def corpus_bytes(corpus, names, min_bytes):
    data = b"".join((corpus / name).read_bytes() for name in names)
    repeats = max(1, -(-min_bytes // len(data)))
    return np.frombuffer(data * repeats, dtype=np.uint8)


def float_field(nbytes, seed=1):
    cols = 1024
    rows = max(256, nbytes // 4 // cols // 256 * 256)
    rng = np.random.default_rng(seed)
    y = np.linspace(0, 12 * np.pi, rows, dtype=np.float32)[:, None]
    x = np.linspace(0, 8 * np.pi, cols, dtype=np.float32)[None, :]
    field = 280 + 15 * np.sin(y) * np.cos(x) + 3 * np.sin(0.3 * x * y / (12 * np.pi))
    return (field + rng.normal(0, 0.05, (rows, cols))).astype(np.float32)


def int_counts(nbytes, seed=2):
    n = max(CHUNK // 4, nbytes // 4 // (CHUNK // 4) * (CHUNK // 4))
    rng = np.random.default_rng(seed)
    trend = 200 + 150 * np.sin(np.linspace(0, 40 * np.pi, n))
    return rng.poisson(trend).astype(np.int32)


def chunks_of(array):
    if array.ndim == 1:
        return (CHUNK // array.itemsize,)
    return (CHUNK // array.itemsize // array.shape[1], array.shape[1])


def stored_bytes(path):
    return sum(f.stat().st_size for f in Path(path).iterdir() if not f.name.startswith("."))


def _size(block):
    return block.nbytes


def _byte_sum(block):
    return int(np.ascontiguousarray(block).view(np.uint8).sum(dtype=np.uint64))


def read_all(path, per_chunk=_size):
    """Loads every chunk of the store on the workers; the sum of per_chunk over them."""
    x = da.from_zarr(path)
    parts = [dask.delayed(per_chunk)(part) for part in x.to_delayed().ravel()]
    return dask.delayed(sum)(parts).compute()


def one_core(path, rounds):
    """MB/s of decoding the store's chunks in this process on one thread (no Dask, no files)."""
    z = zarr.open_array(path, mode="r")
    chunks = [f.read_bytes() for f in Path(path).iterdir() if not f.name.startswith(".")]
    out = np.empty(z.chunks, dtype=z.dtype)
    filters = list(reversed(z.filters or []))

    def run():
        for c in chunks:
            if filters:
                buf = z.compressor.decode(c)
                for f in filters:
                    buf = f.decode(buf)
            else:
                z.compressor.decode(c, out)

    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return len(chunks) * out.nbytes / best / 1e6


def tarvolisk_codec(choice):
    if choice == "default":
        return Tarvolisk()
    level, _, weight = choice.partition(":")
    return Tarvolisk(level=int(level), decode_weight=float(weight) if weight else None)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--corpus", type=Path, default=os.environ.get("TARVOLISK_CORPUS_DIR"))
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--min-mb", type=int, default=256)
    parser.add_argument("--numeric-mb", type=int, default=256)
    parser.add_argument("--chunk-mib", type=int, default=8)
    parser.add_argument("--tarvolisk", default="default",
                        help="the Tarvolisk rows: a comma-separated list of 'default', LEVEL or LEVEL:DECODE_WEIGHT")
    parser.add_argument("--tmp", type=Path, default=Path(tempfile.gettempdir()))
    args = parser.parse_args()
    global CHUNK
    CHUNK = args.chunk_mib << 20
    if not args.corpus:
        sys.exit("dask_read_bench: give --corpus DIR or TARVOLISK_CORPUS_DIR")

    sets = [
        ("text", corpus_bytes(args.corpus, ["kjv.txt", "oui.csv"], args.min_mb * 10**6), False),
        ("code", corpus_bytes(args.corpus, ["gold.cc", "gdb.elf", "binutils-100M.tar"], args.min_mb * 10**6), False),
        ("float32", float_field(args.numeric_mb * 10**6), True),
        ("int32", int_counts(args.numeric_mb * 10**6 // 2), True),
    ]
    codecs = [(f"tarvolisk {choice}", tarvolisk_codec(choice), None) for choice in args.tarvolisk.split(",")] + [
        ("lz4", LZ4(), None),
        ("zstd", Zstd(), None),
        ("blosc-lz4", Blosc(cname="lz4"), None),
    ]
    # One thread for Blosc here too (on the workers it runs on one thread, off the main thread).
    numcodecs.blosc.set_nthreads(1)
    work = Path(tempfile.mkdtemp(prefix="tarvolisk-dask-", dir=args.tmp))
    print(f"tarvolisk {tarvolisk.__version__}; {args.workers} worker processes, 1 thread each; "
          f"{args.chunk_mib} MiB chunks (Tarvolisk: 1 MiB blocks); read: best of {args.rounds}, MB/s of decoded data")
    print(f"{'data':<8} {'MB':>6}  {'codec':<28} {'ratio':>7} {'write s':>8} {'read s':>7} {'read MB/s':>10} "
          f"{'1 core MB/s':>12}")
    try:
        with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                          dashboard_address=None) as cluster, Client(cluster) as client:
            for name, data, numeric in sets:
                source = da.from_array(data, chunks=chunks_of(data))
                expected_sum = _byte_sum(data)
                runs = list(codecs)
                if numeric:
                    runs += [(f"shuffle + {codec_name}", codec, [Shuffle(elementsize=data.itemsize)])
                             for codec_name, codec, _ in codecs if codec_name.startswith("tarvolisk")]
                stores = []
                for codec_name, codec, filters in runs:
                    path = str(work / f"{name}-{codec_name.replace(' ', '').replace(':', 'w')}.zarr")
                    start = time.perf_counter()
                    source.to_zarr(path, compressor=codec, filters=filters)
                    write = time.perf_counter() - start
                    back = da.from_zarr(path)
                    assert back.dtype == data.dtype and back.shape == data.shape
                    assert read_all(path, _byte_sum) == expected_sum, f"{path} reads back wrong"
                    stores.append((codec_name, path, write))
                # The stores take turns in each round, so that a slower spell of
                # the machine falls on all of them.
                best = {path: float("inf") for _, path, _ in stores}
                for _ in range(args.rounds):
                    for _, path, _ in stores:
                        start = time.perf_counter()
                        assert read_all(path) == data.nbytes
                        best[path] = min(best[path], time.perf_counter() - start)
                for codec_name, path, write in stores:
                    print(f"{name:<8} {data.nbytes / 1e6:>6.0f}  {codec_name:<28} "
                          f"{data.nbytes / stored_bytes(path):>7.3f} {write:>8.2f} {best[path]:>7.3f} "
                          f"{data.nbytes / best[path] / 1e6:>10.0f} {one_core(path, args.rounds):>12.0f}", flush=True)
                    shutil.rmtree(path)
            del client
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
