from typing import Optional

from _typeshed import ReadableBuffer, WriteableBuffer

DEFAULT_BLOCK_SIZE: int
LEVEL_MIN: int
LEVEL_MAX: int
LEVEL_DEFAULT: int
DECODE_WEIGHT_FASTEST: float

from ._error import Error as Error

def library_version() -> str: ...
def compress_bound(size: int) -> int: ...
def compress(
    data: ReadableBuffer,
    level: Optional[int] = None,
    *,
    decode_weight: Optional[float] = None,
    threads: int = 1,
    block_size: int = ...,
) -> bytes: ...
def decompress(data: ReadableBuffer, *, threads: int = 1, max_size: Optional[int] = None) -> bytes: ...
def decompress_into(data: ReadableBuffer, out: WriteableBuffer, *, threads: int = 1) -> int: ...
def compress_block(
    data: ReadableBuffer, level: Optional[int] = None, *, decode_weight: Optional[float] = None
) -> bytes: ...
def decompress_block(data: ReadableBuffer, size: Optional[int] = None) -> bytes: ...
