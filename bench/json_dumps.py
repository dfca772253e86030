#!/usr/bin/python3
"""Python's json.dumps on the document that the compact writer wrote.

Reads FILE (the writer's output), parses it keeping the order of members,
writes it again with json.dumps (its defaults are the writer's form: ", " and
": " separators, everything outside ASCII as \\u escapes), checks that the
bytes are the same and times json.dumps. Prints one JSON line.

    json_dumps.py FILE [REPEAT]
"""
import hashlib
import json
import statistics
import sys
import time


def main():
    path = sys.argv[1]
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    with open(path, "rb") as f:
        written = f.read()
    doc = json.loads(written)
    again = json.dumps(doc).encode("ascii")
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        json.dumps(doc)
        times.append((time.perf_counter() - start) * 1000.0)
    print(json.dumps({
        "bytes": len(written),
        "same_bytes": again == written,
        "sha256_writer": hashlib.sha256(written).hexdigest(),
        "sha256_python": hashlib.sha256(again).hexdigest(),
        "median_ms": statistics.median(times),
        "times_ms": times,
        "python": sys.version.split()[0],
    }))


if __name__ == "__main__":
    main()
