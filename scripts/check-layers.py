#!/usr/bin/env python3
"""Checks that every include in src/ points down the layers of the agent:

    agent -> modules -> pdf -> imaging, net, config -> platform -> util

A file may include files of its own layer and of any layer below it, never above. Prints each
upward include and exits 1 when there is one."""
import pathlib
import re
import sys

RANKS = {"util": 0, "platform": 1, "config": 2, "imaging": 2, "net": 2, "pdf": 3,
         "modules": 4, "agent": 5}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/[^"]+"', re.M)


def main() -> int:
    src = pathlib.Path(__file__).resolve().parent.parent / "src"
    bad = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".cpp", ".h") or not path.is_file():
            continue
        layer = path.relative_to(src).parts[0]
        if layer not in RANKS:
            continue  # main.cpp and the like stand above every layer
        for m in INCLUDE.finditer(path.read_text(encoding="utf-8")):
            target = m.group(1)
            if target in RANKS and RANKS[target] > RANKS[layer]:
                line = path.read_text(encoding="utf-8")[: m.start(1)].count("\n") + 1
                bad.append(f"src/{path.relative_to(src)}:{line}: {layer} includes {target}/")
    for b in bad:
        print(b)
    if bad:
        print(f"{len(bad)} include(s) point up the layers", file=sys.stderr)
        return 1
    print("layers: every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
