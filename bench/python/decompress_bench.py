"""Decoding from Python beside the library's own speed, on 1 MiB chunks of files.

Each file's first --slice bytes are cut into --chunk byte chunks; each chunk is
compressed into a .tvk frame (tarvolisk.compress) and a bare stream
(tarvolisk.compress_block). Then, best of --rounds rounds:
  decompress     tarvolisk.decompress of every frame, one Python thread
  threads        the same on --threads Python threads at once (each decodes every
                 chunk): the total rate, and its ratio to one thread
  block          tarvolisk.decompress_block of every stream, one thread
and the same chunks decoded by the library in C++ (bench target
chunk_decode_bench, given with --reference), so that "x lib" is the binding's
rate over the library's own.

  python3 bench/python/decompress_bench.py --reference BUILD/bench/python/chunk_decode_bench \\
      [--corpus DIR] [--chunk BYTES] [--slice BYTES] [--threads N] [--rounds N] [FILE...]

MB/s are 10^6 bytes of decoded output per second.
"""
import argparse
import concurrent.futures
import os
import subprocess
import sys
import time
from pathlib import Path

import tarvolisk

CORPUS_FILES = ["kjv.txt", "oui.csv", "gold.cc", "gdb.elf", "handbook-png.bin", "binutils-100M.tar"]


def best(rounds, run):
    fastest = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        run()
        fastest = min(fastest, time.perf_counter() - start)
    return fastest


def reference(binary, files, chunk, slice_, rounds):
    out = subprocess.run(
        [binary, f"--chunk={chunk}", f"--slice={slice_}", f"--rounds={rounds}", *map(str, files)],
        check=True, capture_output=True, text=True,
    ).stdout
    figures = {}
    for line in out.splitlines():
        name, *pairs = line.split()
        figures[name] = {pairs[i]: float(pairs[i + 1]) for i in range(0, len(pairs), 2)}
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("files", nargs="*", type=Path)
    parser.add_argument("--corpus", type=Path, default=os.environ.get("TARVOLISK_CORPUS_DIR"))
    parser.add_argument("--reference", required=True, help="the chunk_decode_bench program of a build")
    parser.add_argument("--chunk", type=int, default=1 << 20)
    parser.add_argument("--slice", type=int, default=16 << 20)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=10)
    args = parser.parse_args()
    files = args.files or ([args.corpus / f for f in CORPUS_FILES] if args.corpus else [])
    if not files:
        sys.exit("decompress_bench: give files, --corpus DIR or TARVOLISK_CORPUS_DIR")
    lib = reference(args.reference, files, args.chunk, args.slice, args.rounds)

    print(f"tarvolisk {tarvolisk.__version__}; {args.chunk}-byte chunks of each file's first {args.slice} bytes; "
          f"best of {args.rounds} rounds; MB/s of output")
    print(f"{'file':<20} {'chunks':>6} {'ratio':>6} | {'lib frame':>9} {'decompress':>10} {'x lib':>6} "
          f"{f'{args.threads} threads':>10} {'x 1':>5} | {'lib block':>9} {'block':>7} {'x lib':>6}")
    pool = concurrent.futures.ThreadPoolExecutor(args.threads)
    for path in files:
        with open(path, "rb") as f:
            data = f.read(args.slice)
        chunks = [data[i:i + args.chunk] for i in range(0, len(data), args.chunk)]
        frames = list(pool.map(tarvolisk.compress, chunks))
        streams = list(pool.map(tarvolisk.compress_block, chunks))
        sizes = [len(c) for c in chunks]
        assert [tarvolisk.decompress(f) for f in frames] == chunks
        n = len(data)
        one = best(args.rounds, lambda: [tarvolisk.decompress(f) for f in frames])
        def every_chunk(_):
            for f in frames:
                tarvolisk.decompress(f)
        many = best(args.rounds, lambda: list(pool.map(every_chunk, range(args.threads))))
        block = best(args.rounds, lambda: [tarvolisk.decompress_block(s, k) for s, k in zip(streams, sizes)])
        ref = lib[str(path)]
        assert int(ref["frame_bytes"]) == sum(map(len, frames)), "the library's frames differ from the binding's"
        one_rate, many_rate, block_rate = n / one / 1e6, args.threads * n / many / 1e6, n / block / 1e6
        print(f"{path.name:<20} {len(chunks):>6} {n / sum(map(len, frames)):>6.3f} | "
              f"{ref['frame_mbps']:>9.0f} {one_rate:>10.0f} {one_rate / ref['frame_mbps']:>6.2f} "
              f"{many_rate:>10.0f} {many_rate / one_rate:>5.2f} | "
              f"{ref['block_mbps']:>9.0f} {block_rate:>7.0f} {block_rate / ref['block_mbps']:>6.2f}")


if __name__ == "__main__":
    main()
