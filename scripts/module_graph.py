#!/usr/bin/env python3
"""The real structure of src/, for docs/architecture.md and for the test that keeps it true.

  module_graph.py modules          the include graph between modules, as DOT
  module_graph.py targets          the CMake targets of src/ and what each links, as DOT
  module_graph.py counts           the include lines behind each edge, as text
  module_graph.py check DOT...     exits 1, naming the difference, when a DOT file's solid edges
                                   are not the graph it draws (dashed edges are notes, not checked),
                                   or when any DOT file names a file or a Type::member that is not
                                   in the tree

A module is a directory of src/ (main.cpp is `main`); an edge A -> B stands for at least one
`#include "B/..."` in a file of A. Run from anywhere; it reads the tree it lives in.
"""

import collections
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SRC = ROOT / "src"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/', re.MULTILINE)

# Lower layers first within a rank; only for a stable drawing.
ORDER = ["main", "batching", "metrics", "service", "capture", "forward", "config", "logging",
         "event", "common"]


def modules():
    return sorted(p.name for p in SRC.iterdir() if p.is_dir())


def include_counts():
    known = set(modules())
    counts = collections.Counter()
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in (".cpp", ".hpp", ".h", ".inc") or not path.is_file():
            continue
        rel = path.relative_to(SRC)
        module = "main" if len(rel.parts) == 1 else rel.parts[0]
        for target in INCLUDE.findall(path.read_text(encoding="utf-8")):
            # Only src/ modules: the test hooks' header under tests/ is not part of the sensor.
            if target in known and target != module:
                counts[(module, target)] += 1
    return counts


def layers(edges):
    """Longest path down to a module that includes nothing: 0 for those."""
    below = collections.defaultdict(set)
    for a, b in edges:
        below[a].add(b)
    memo = {}

    def depth(m):
        if m not in memo:
            memo[m] = 1 + max((depth(b) for b in below[m]), default=-1)
        return memo[m]

    nodes = {m for e in edges for m in e}
    return {m: depth(m) for m in nodes}


def modules_dot():
    edges = sorted(include_counts())
    rank = layers(edges)
    lines = [
        "// The include graph between the modules of src/: A -> B where a file of A includes",
        "// \"B/...\". Made by scripts/module_graph.py modules; a test checks it against the code.",
        "digraph modules {",
        "  rankdir=TB;",
        '  node [shape=box, style=rounded, fontname="Helvetica"];',
        '  edge [color="#555555"];',
    ]
    for level in sorted(set(rank.values()), reverse=True):
        names = sorted((m for m in rank if rank[m] == level), key=ORDER.index)
        lines.append("  { rank=same; " + " ".join(f'"{m}";' for m in names) + " }")
    for a, b in edges:
        lines.append(f'  "{a}" -> "{b}";')
    lines.append("  // Not an include: the batching loop and the stop are templates over what they")
    lines.append("  // need of the forwarder, which main hands them.")
    lines.append('  "batching" -> "forward" [style=dashed, constraint=false, label="templates", '
                 'fontname="Helvetica"];')
    lines.append("}")
    return "\n".join(lines) + "\n"


def cmake_targets():
    """(name, kind, links): every add_library/add_executable of src/, in file order."""
    text = "\n".join(p.read_text(encoding="utf-8") for p in sorted(SRC.rglob("CMakeLists.txt")))
    text = re.sub(r"#[^\n]*", "", text)
    kinds = {}
    for name, kind in re.findall(r"add_library\(\s*([\w-]+)\s+(STATIC|INTERFACE|SHARED)", text):
        kinds[name] = kind
    for name in re.findall(r"add_executable\(\s*([\w-]+)", text):
        kinds[name] = "EXECUTABLE"
    links = collections.defaultdict(set)
    for name, body in re.findall(r"target_link_libraries\(\s*([\w-]+)([^)]*)\)", text):
        links[name] |= {t for t in body.split() if t in kinds or t.startswith("orvane_")}
    return kinds, links


def targets_dot():
    kinds, links = cmake_targets()
    lines = [
        "// The CMake targets of src/ and what each links: a box is a static library, an ellipse",
        "// a header-only (INTERFACE) one. Made by scripts/module_graph.py targets; a test checks it.",
        "digraph targets {",
        "  rankdir=TB;",
        '  node [fontname="Helvetica"];',
        '  edge [color="#555555"];',
    ]
    shape = {"STATIC": "box", "SHARED": "box", "INTERFACE": "ellipse", "EXECUTABLE": "doubleoctagon"}
    for name in sorted(kinds):
        lines.append(f'  "{name}" [shape={shape[kinds[name]]}];')
    for name in sorted(links):
        for target in sorted(links[name]):
            lines.append(f'  "{name}" -> "{target}";')
    lines.append("}")
    return "\n".join(lines) + "\n"


def solid_edges(dot):
    found = set()
    for a, b, attrs in re.findall(r'"([^"]+)"\s*->\s*"([^"]+)"\s*(\[[^\]]*\])?', dot):
        if "dashed" not in attrs:
            found.add((a, b))
    return found


# A file a picture names ("forward/engine.cpp", "bpf/orvane_xdp.c"), and a member of a type.
NAMED_FILE = re.compile(r"(?<![\w/.])((?:[a-z_]+/)*[a-z_]+\.(?:cpp|hpp|h|c))\b")
NAMED_MEMBER = re.compile(r"\b([A-Z][A-Za-z]+)::([a-z_]+)\b")


def source_texts():
    return {p: p.read_text(encoding="utf-8") for p in (ROOT / "src").rglob("*") if p.is_file()
            and p.suffix in (".cpp", ".hpp")}


def missing_names(drawn, texts):
    """The files and Type::members a picture names that the tree does not have."""
    missing = []
    drawn = drawn.replace("\\n", "\n")  # a label's line breaks
    for name in sorted(set(NAMED_FILE.findall(drawn))):
        if not (SRC / name).is_file() and not (ROOT / name).is_file():
            missing.append(name)
    for type_name, member in sorted(set(NAMED_MEMBER.findall(drawn))):
        declares = re.compile(r"\b(?:class|struct)\s+" + type_name + r"\b")
        defined = f"{type_name}::{member}("
        called = re.compile(r"\b" + member + r"\s*\(")
        if not any(defined in t or (declares.search(t) and called.search(t))
                   for t in texts.values()):
            missing.append(f"{type_name}::{member}")
    return missing


def check(paths):
    failed = False
    texts = source_texts()
    for path in paths:
        drawn = pathlib.Path(path).read_text(encoding="utf-8")
        for name in missing_names(drawn, texts):
            print(f"{path}: names {name}, which is not in the tree")
            failed = True
        if "digraph targets" not in drawn and "digraph modules" not in drawn:
            continue  # a picture of a path through the code: only its names are checked
        real = solid_edges(targets_dot() if "digraph targets" in drawn else modules_dot())
        shown = solid_edges(drawn)
        for a, b in sorted(real - shown):
            print(f"{path}: missing {a} -> {b}")
            failed = True
        for a, b in sorted(shown - real):
            print(f"{path}: {a} -> {b} is not in the code")
            failed = True
    if failed:
        print("redraw with scripts/module_graph.py (modules or targets), or name what the tree "
              "has, and update the text")
    return 1 if failed else 0


def main(argv):
    if len(argv) >= 2 and argv[1] == "modules":
        sys.stdout.write(modules_dot())
    elif len(argv) >= 2 and argv[1] == "targets":
        sys.stdout.write(targets_dot())
    elif len(argv) >= 2 and argv[1] == "counts":
        for (a, b), n in sorted(include_counts().items()):
            print(f"{a} -> {b}: {n}")
    elif len(argv) >= 3 and argv[1] == "check":
        return check(argv[2:])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
