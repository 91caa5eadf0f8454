"""vorn: a single-file, hash-organised key/value database."""

import os
from collections.abc import Iterator, MutableMapping
from types import TracebackType
from typing import Any, BinaryIO, Final, Literal, TypeVar, final, overload

from _typeshed import ReadableBuffer, structseq
from typing_extensions import Self, TypeAlias

# A key or value as given: its bytes, or the UTF-8 encoding of a str.
_Item: TypeAlias = str | ReadableBuffer
_Path: TypeAlias = str | bytes | os.PathLike[str] | os.PathLike[bytes]
_Flag: TypeAlias = Literal["r", "w", "c", "n", "ws", "cs", "ns"]
_T = TypeVar("_T")

__version__: Final[str]
library_version: Final[str]

E_NOMEM: Final[int]
E_BLOCK_SIZE: Final[int]
E_OPEN: Final[int]
E_WRITE: Final[int]
E_SEEK: Final[int]
E_READ: Final[int]
E_MAGIC: Final[int]
E_EMPTY: Final[int]
E_CANT_READ: Final[int]
E_CANT_WRITE: Final[int]
E_READER_DELETE: Final[int]
E_READER_STORE: Final[int]
E_NOT_FOUND: Final[int]
E_CANT_REPLACE: Final[int]
E_ILLEGAL_DATA: Final[int]
E_TOO_LARGE: Final[int]
E_DIR_TOO_LARGE: Final[int]
E_FAILED_HANDLE: Final[int]
E_UNFIT_KEY: Final[int]

class error(OSError):
    """A failure of the library: errno is its code, strerror its message."""

@final
class Problem(structseq[Any], tuple[int, bool, str]):
    """One problem that Database.check() found."""

    __match_args__: Final = ("offset", "repairable", "problem")

    @property
    def offset(self) -> int: ...
    @property
    def repairable(self) -> bool: ...
    @property
    def problem(self) -> str: ...

class Database(MutableMapping[bytes, bytes]):
    """An open database: a mutable mapping of bytes to bytes."""

    def __getitem__(self, key: _Item) -> bytes: ...
    def __setitem__(self, key: _Item, value: _Item) -> None: ...
    def __delitem__(self, key: _Item) -> None: ...
    def __contains__(self, key: object) -> bool: ...
    def __iter__(self) -> Iterator[bytes]: ...
    def __len__(self) -> int: ...
    def __bool__(self) -> bool: ...
    # Positional-only through their names: Debian 12's mypy takes no "/" in
    # overloads.
    @overload
    def get(self, __key: _Item, __default: None = None) -> bytes | None: ...
    @overload
    def get(self, __key: _Item, __default: bytes | _T) -> bytes | _T: ...
    def setdefault(self, key: _Item, default: _Item = b"", /) -> bytes: ...
    def keys(self) -> list[bytes]: ...  # type: ignore[override]
    def values(self) -> list[bytes]: ...  # type: ignore[override]
    def items(self) -> list[tuple[bytes, bytes]]: ...  # type: ignore[override]
    def clear(self) -> None: ...
    def sync(self) -> None: ...
    def close(self) -> None: ...
    def dump(
        self,
        target: _Path | BinaryIO,
        /,
        form: Literal["binary", "lmdb", "bdb", "jsonl"] = "binary",
        *,
        sort: bool = False,
        print: bool = False,
        leave_out: bool = False,
    ) -> int: ...
    def load(
        self,
        source: _Path | BinaryIO,
        replace: bool = False,
        form: Literal["binary", "lmdb", "bdb", "text", "jsonl"] | None = "binary",
    ) -> int: ...
    def check(self) -> list[Problem]: ...
    def stat(self) -> dict[str, int]: ...
    def __enter__(self) -> Self: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None: ...

def open(
    path: _Path,
    flag: _Flag = "r",
    mode: int = 0o666,
    *,
    block_size: int = 0,
    lock: bool = True,
) -> Database: ...
def rebuild(path: _Path, *, salvage: bool = False, lock: bool = True) -> dict[str, Any]: ...
