#!/usr/bin/env python3
"""Checks what the linker cannot see of the order of src/:

1. Every include points down the layers of the agent:

       agent -> modules -> pdf -> imaging, net, config -> platform -> util

   A file may include files of its own layer and of any layer below it, never above (a header
   included from above links nothing, so the per-layer libraries alone do not catch it).
2. Inside modules/, every include points down the units:

       tray_icon -> setup_wizard, auto_updater -> job_poller -> print_engine, printer_discovery
       -> api_client -> logger

   A unit's files may include its own files and those of the units below it.
3. No two files of modules/ include each other, directly or round a longer loop (a file and
   its header count as one).

Prints each fault and exits 1 when there is one."""
import pathlib
import re
import sys

RANKS = {"util": 0, "platform": 1, "config": 2, "imaging": 2, "net": 2, "pdf": 3,
         "modules": 4, "agent": 5}
UNIT_RANKS = {"logger": 0, "api_client": 1, "printer_discovery": 2, "print_engine": 2,
              "job_poller": 3, "setup_wizard": 4, "auto_updater": 4, "tray_icon": 5}
INCLUDE = re.compile(r'^\s*#\s*include\s+"(([a-z_]+)/[^"]+)"', re.M)


def unit_of(relative: pathlib.PurePosixPath) -> str | None:
    """The unit of a path under modules/: the folder it sits in."""
    parts = relative.parts
    if len(parts) < 3 or parts[0] != "modules":
        return None
    return parts[1] if parts[1] in UNIT_RANKS else None


def node_of(relative: pathlib.PurePosixPath) -> str:
    return str(relative.with_suffix(""))


def find_cycle(edges: dict[str, set[str]]) -> list[str] | None:
    state: dict[str, int] = {}  # 1: on the current path, 2: done
    path: list[str] = []

    def visit(node: str) -> list[str] | None:
        state[node] = 1
        path.append(node)
        for nxt in sorted(edges.get(node, ())):
            if state.get(nxt) == 1:
                return path[path.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        path.pop()
        state[node] = 2
        return None

    for node in sorted(edges):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def main() -> int:
    src = pathlib.Path(__file__).resolve().parent.parent / "src"
    bad = []
    edges: dict[str, set[str]] = {}
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".cpp", ".h") or not path.is_file():
            continue
        relative = pathlib.PurePosixPath(path.relative_to(src).as_posix())
        layer = relative.parts[0]
        if layer not in RANKS:
            continue  # main.cpp and the like stand above every layer
        text = path.read_text(encoding="utf-8")
        for m in INCLUDE.finditer(text):
            target_path, target = pathlib.PurePosixPath(m.group(1)), m.group(2)
            line = text[: m.start(1)].count("\n") + 1
            where = f"src/{relative}:{line}"
            if target in RANKS and RANKS[target] > RANKS[layer]:
                bad.append(f"{where}: {layer} includes {target}/")
            if layer != "modules" or target != "modules":
                continue
            unit, target_unit = unit_of(relative), unit_of(target_path)
            if unit is None:
                bad.append(f"{where}: src/{relative} is in no unit's folder")
            elif target_unit is None:
                bad.append(f"{where}: {target_path} is in no unit's folder")
            elif target_unit != unit and UNIT_RANKS[target_unit] >= UNIT_RANKS[unit]:
                bad.append(f"{where}: {unit} includes {target_unit}/")
            if node_of(target_path) != node_of(relative):
                edges.setdefault(node_of(relative), set()).add(node_of(target_path))
    cycle = find_cycle(edges)
    if cycle:
        bad.append("modules include each other: " + " -> ".join(cycle))
    for b in bad:
        print(b)
    if bad:
        print(f"{len(bad)} fault(s) in the order of the layers", file=sys.stderr)
        return 1
    print("layers: every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
