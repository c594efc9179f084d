#!/usr/bin/env python3
"""Writes the benchmarks' reproducible input: SIZE_MIB MiB interleaved in 1 MiB pieces,
40 % text from /usr/share, 30 % binaries from /usr/lib, 20 % zeros, 10 % random bytes.

    python3 bench/mixed_data.py PATH SIZE_MIB
"""
import fnmatch, os, random, sys
path, size_mib = sys.argv[1], int(sys.argv[2])
MIB = 1 << 20

def files(top, patterns):
    for root, dirs, names in os.walk(top):
        dirs.sort()
        for name in sorted(names):
            full = os.path.join(root, name)
            if any(fnmatch.fnmatch(name, p) for p in patterns) and os.path.isfile(full) and not os.path.islink(full):
                yield full

def pieces(top, patterns, need):
    """1 MiB pieces of the matching files in a fixed order, `need` MiB of them, repeating."""
    data = bytearray()
    for f in files(top, patterns):
        try:
            data += open(f, "rb").read()
        except OSError:
            continue
        if len(data) >= need * MIB:
            break
    if not data:
        sys.exit(f"mixed_data: nothing found under {top}")
    while len(data) < need * MIB:
        data += data[: need * MIB - len(data)]
    return [bytes(data[i * MIB:(i + 1) * MIB]) for i in range(need)]

# Every 10 MiB: 4 text, 3 binary, 2 zero, 1 random.
pattern = ["t", "b", "z", "t", "b", "r", "t", "z", "b", "t"]
kinds = [pattern[i % len(pattern)] for i in range(size_mib)]
text = iter(pieces("/usr/share", ["*.txt", "*.html", "*.pm", "*.pl", "*.xml", "*.md", "*.rst", "copyright"],
                   kinds.count("t")))
binary = iter(pieces("/usr/lib", ["*.so", "*.so.*"], kinds.count("b")))
rng = random.Random(20240611)
with open(path, "wb") as out:
    for kind in kinds:
        out.write(next(text) if kind == "t" else next(binary) if kind == "b"
                  else bytes(MIB) if kind == "z" else rng.randbytes(MIB))
