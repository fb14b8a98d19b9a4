"""Sample contents of the Python suites, deterministic for a seed."""
import random

_WORDS = (
    "the of and to in that is for it with as was on be by at this from or an are not have which but one all "
    "were their when there can been has more if will would who out so what up about into than them its only "
    "frame block stream offset checksum decode compress chunk array worker cluster store level buffer"
).split()


def words(seed: int, size: int) -> bytes:
    """Text of words and line breaks (it compresses), exactly `size` bytes."""
    rng = random.Random(seed)
    parts = []
    total = 0
    while total < size:
        line = " ".join(rng.choice(_WORDS) for _ in range(rng.randint(3, 14))) + ".\n"
        parts.append(line)
        total += len(line)
    return "".join(parts).encode()[:size]


def noise(seed: int, size: int) -> bytes:
    """Bytes without repeats (frames store them as they are)."""
    return random.Random(seed).randbytes(size)
