#!/usr/bin/env python3
"""Checks that core/engine's areas include each other in one direction.

core/engine holds one folder per layer and one folder per area inside it
(core/engine/<layer>/<area>); the room logic is one area, and the hub's own
files with seams/ are the area "hub". The areas stand in the layers listed in engine_layers.txt, bottom
first; a file may include its own area and any area listed before it. An
include that runs the other way (up, or sideways to a later area of the same
layer) fails the check unless engine_layers.txt lists it among the known
exceptions, each with the reason it is still there. Tests and the test
fixtures (testing/) stand above every area and are not checked. Each layer
is the CMake library orv_engine_<layer> (the
top one is orv_engine, the room logic's orv_rooms), defined in the layer
folder's CMakeLists.txt, and every source it compiles must belong to one of
the layer's areas, so that no library holds code of a layer above it.

  python3 scripts/engine_layers.py         check; exit 1 on a new back edge
  python3 scripts/engine_layers.py --list  print every edge between areas
"""
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ENGINE = "core/engine/"
INCLUDE = re.compile(r'^\s*#\s*include\s+"(core/engine/[^"]+)"')


def area_of(path):
    parts = path[len(ENGINE):].split("/")
    if parts == ["wiring.cc"]:
        return "wiring"
    if parts[0] == "room_logic":
        return "room_logic"
    if parts[0] == "hub":
        return "hub/" + parts[1] if len(parts) > 2 and parts[1] in ("room_records", "relay_session") else "hub"
    if len(parts) < 3:
        return "/".join(parts[:-1]) or parts[0]
    return parts[0] + "/" + parts[1]


def read_table(path):
    layers, order, exceptions = [], [], {}
    section = None
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].rstrip()
            if not line.strip():
                continue
            if line.startswith("[") and line.endswith("]"):
                section = line[1:-1]
                continue
            if section == "layers":
                name, _, areas = line.partition(":")
                names = areas.split()
                layers.append((name.strip(), names))
                order.extend(names)
            elif section == "exceptions":
                edge, _, reason = line.partition("|")
                source, _, target = edge.partition("->")
                source, target, reason = source.strip(), target.strip(), reason.strip()
                if not source or not target or not reason:
                    sys.exit(f"{path}:{number}: an exception is 'file -> header | reason'")
                exceptions[(source, target)] = reason
            else:
                sys.exit(f"{path}:{number}: outside [layers] or [exceptions]")
    return layers, order, exceptions


def sources():
    listed = subprocess.run(["git", "ls-files", "--cached", "--others", "--exclude-standard", ENGINE],
                            cwd=ROOT, check=True, capture_output=True, text=True).stdout.split()
    for path in sorted(listed):
        if not path.endswith((".h", ".cc")) or path.endswith("_test.cc"):
            continue
        if path.startswith(ENGINE + "testing/") or not os.path.exists(os.path.join(ROOT, path)):
            continue
        yield path


def edges():
    for path in sources():
        with open(os.path.join(ROOT, path), encoding="utf-8") as f:
            for line in f:
                m = INCLUDE.match(line)
                if m and area_of(m.group(1)) != area_of(path):
                    yield path, m.group(1)


def library_sources(layers):
    """Yields (layer, source) for every source of the engine's layer libraries."""
    names = {("orv_engine" if name == "top" else "orv_rooms" if name == "room_logic" else f"orv_engine_{name}"): name
             for name, _ in layers}
    folders = {"top": ""}
    for name, _ in layers:
        folders.setdefault(name, name + "/")
    for name in sorted(set(folders.values())):
        path = os.path.join(ROOT, ENGINE, name, "CMakeLists.txt")
        if not os.path.exists(path):
            continue
        with open(path, encoding="utf-8") as f:
            text = re.sub(r"#[^\n]*", "", f.read())
        for m in re.finditer(r"orv_library\(\s*NAME\s+(\S+)\s+SOURCES\s+(.*?)(?:PUBLIC_DEPS|PRIVATE_DEPS|\))",
                             text, re.S):
            if m.group(1) in names:
                for source in m.group(2).split():
                    yield names[m.group(1)], ENGINE + name + source


def main():
    layers, order, exceptions = read_table(os.path.join(ROOT, "scripts", "engine_layers.txt"))
    rank = {area: i for i, area in enumerate(order)}
    found = sorted(set(edges()))
    if "--list" in sys.argv:
        for source, target in found:
            print(f"{area_of(source)} -> {area_of(target)}  {source} -> {target}")
        return 0
    failures = []
    back = []
    for source, target in found:
        a, b = area_of(source), area_of(target)
        for area, path in ((a, source), (b, target)):
            if area not in rank:
                failures.append(f"{path}: area {area} stands in no layer of scripts/engine_layers.txt")
        if a not in rank or b not in rank or rank[b] < rank[a]:
            continue
        back.append((source, target))
        if (source, target) not in exceptions:
            failures.append(f"{source} -> {target}: {a} may not include {b}, which stands above it")
    layer_of = {area: name for name, areas in layers for area in areas}
    for layer, source in library_sources(layers):
        if layer_of.get(area_of(source)) != layer:
            failures.append(f"{source}: built into the {layer} layer's library but its area, "
                            f"{area_of(source)}, stands in the {layer_of.get(area_of(source))} layer")
    for edge in sorted(set(exceptions) - set(back)):
        failures.append(f"{edge[0]} -> {edge[1]}: listed as an exception but no longer there; drop it")
    for line in failures:
        print(line, file=sys.stderr)
    print(f"engine layers: {len(found)} include edges between areas, {len(back)} running back up "
          f"(each a listed exception)" if not failures else f"engine layers: {len(failures)} problem(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
