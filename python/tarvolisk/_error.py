"""tarvolisk.Error, raised by the extension."""
from typing import Optional


class Error(Exception):
    """The library refused a stream or a frame, or failed.

    offset: where the fault was found (a byte offset in the input), or None.
    result: the library's result code (bare streams), or None.
    """

    __module__ = "tarvolisk"

    def __init__(self, message: str, offset: Optional[int] = None, result: Optional[int] = None):
        super().__init__(message)
        self.offset = offset
        self.result = result

    def __reduce__(self):
        # Whole across processes (a Dask worker's failure reaches the client with its offset).
        return type(self), (str(self), self.offset, self.result)
