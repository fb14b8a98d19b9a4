"""Tarvolisk compression: compress once, decode fast, many times.

Two forms of compressed data:

- The .tvk frame (what the ``tvk`` command writes): ``compress`` and
  ``decompress``. A frame states its sizes and carries checksums of every
  block and of the whole content; a damaged frame is refused before any of
  its content is returned.
- The bare stream (what the ``Tarvolisk`` program writes): ``compress_block``
  and ``decompress_block``; no sizes and no checksums, so the caller keeps the
  decoded size. Damaged streams are still refused safely.

Any object with the buffer protocol goes in (bytes, bytearray, memoryview,
numpy arrays: contiguous ones, their bytes as they lie in memory); ``bytes``
come out, or the bytes land in a writable buffer (``decompress_into``). Every
call releases the GIL while the library works, so threads decode at once.
Levels 1 to 9 (None: the default, 5): 1 to 4 compress at hundreds of MB/s,
6 to 9 make smaller streams that also decode faster, and their
``decode_weight`` trades size for decoding speed (``DECODE_WEIGHT_FASTEST``).
The level is for compression only: every level decodes with the same calls.
Failures of the library are ``tarvolisk.Error``, with the library's reason,
``offset`` (where the fault is, when known) and ``result`` (the library's
result code, for bare streams).

``tarvolisk.codec.Tarvolisk`` is the numcodecs codec (id "tarvolisk") for zarr
arrays and Dask.
"""
from ._tarvolisk import (
    DECODE_WEIGHT_FASTEST,
    DEFAULT_BLOCK_SIZE,
    LEVEL_DEFAULT,
    LEVEL_MAX,
    LEVEL_MIN,
    Error,
    compress,
    compress_block,
    compress_bound,
    decompress,
    decompress_block,
    decompress_into,
    library_version,
)

__version__ = library_version()

__all__ = [
    "DECODE_WEIGHT_FASTEST",
    "DEFAULT_BLOCK_SIZE",
    "LEVEL_DEFAULT",
    "LEVEL_MAX",
    "LEVEL_MIN",
    "Error",
    "compress",
    "compress_block",
    "compress_bound",
    "decompress",
    "decompress_block",
    "decompress_into",
    "library_version",
    "__version__",
]
