from typing import Optional, Tuple

from _typeshed import ReadableBuffer, WriteableBuffer

DEFAULT_BLOCK_SIZE: int
LEVELS: Optional[Tuple[int, int]]
LEVEL_DEFAULT: Optional[int]
DECODE_WEIGHT_FASTEST: Optional[float]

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
