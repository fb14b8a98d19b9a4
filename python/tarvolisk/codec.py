"""The numcodecs codec ``Tarvolisk`` (id "tarvolisk"), for zarr arrays and Dask.

Each chunk is one .tvk frame: its size and checksums travel with it, so a
damaged chunk is refused instead of read as wrong numbers. The codec is found
by id through the ``numcodecs.codecs`` entry point (zarr opens stores written
with it without an import), and is registered when this module is imported.
"""
from typing import Any, Dict, Optional

import numcodecs
from numcodecs.abc import Codec
from numcodecs.compat import ensure_contiguous_ndarray

from ._tarvolisk import DEFAULT_BLOCK_SIZE, Error, compress, decompress, decompress_into


class Tarvolisk(Codec):
    """Tarvolisk .tvk frames as a numcodecs codec.

    level: 1 .. 9, or None for the library's default (5).
    decode_weight: for levels 6 .. 9, 0 (the smallest chunks) .. 64, or None
        for the level's own; tarvolisk.DECODE_WEIGHT_FASTEST: per block the
        fastest to decode that is no larger than level 5's.
    block_size: the frame's block size in bytes (1 KiB .. 1 GiB); a chunk
        larger than it is held in several blocks. Decoding does not depend
        on it.
    """

    codec_id = "tarvolisk"

    def __init__(
        self, level: Optional[int] = None, decode_weight: Optional[float] = None, block_size: int = DEFAULT_BLOCK_SIZE
    ):
        # The same refusals as compress(), at configuration time.
        compress(b"", level, decode_weight=decode_weight, block_size=block_size)
        self.level = level
        self.decode_weight = decode_weight
        self.block_size = int(block_size)

    def encode(self, buf: Any) -> bytes:
        return compress(
            ensure_contiguous_ndarray(buf), self.level, decode_weight=self.decode_weight, block_size=self.block_size
        )

    def decode(self, buf: Any, out: Any = None) -> Any:
        buf = ensure_contiguous_ndarray(buf)
        if out is None:
            return decompress(buf)
        target = ensure_contiguous_ndarray(out)
        written = decompress_into(buf, target)
        if written != target.nbytes:
            raise Error(f"the chunk holds {written} bytes, the output buffer {target.nbytes}")
        return out

    def get_config(self) -> Dict[str, Any]:
        return {
            "id": self.codec_id,
            "level": self.level,
            "decode_weight": self.decode_weight,
            "block_size": self.block_size,
        }

    def __repr__(self) -> str:
        return (
            f"{type(self).__name__}(level={self.level!r}, decode_weight={self.decode_weight!r}, "
            f"block_size={self.block_size})"
        )


numcodecs.register_codec(Tarvolisk)
