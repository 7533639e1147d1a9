"""The package's folders are its layers: every import, deferred ones too,
points down the layers or within one, no two modules import each other
(directly or round a loop), and no module imports another's private
names."""

from __future__ import annotations

import ast
import pathlib

import kestrix.wfm

# Lowest first. A subpackage not yet written is simply absent; a folder not
# in this list fails until it is placed here.
LAYERS = ("base", "io", "dsp", "convert", "synth", "dataset", "record", "view", "cli")
ROOT = pathlib.Path(kestrix.wfm.__file__).parent
PACKAGE = "kestrix.wfm"
# modules at the top of the package: the version sits with base, the public
# face and `python -m` above everything
ROOT_RANKS = {"_version": 0, "__main__": len(LAYERS)}


def _modules() -> dict[str, pathlib.Path]:
    mods = {}
    for path in sorted(ROOT.rglob("*.py")):
        parts = list(path.relative_to(ROOT).with_suffix("").parts)
        if parts[-1] == "__init__":
            parts.pop()
        mods[".".join([PACKAGE, *parts])] = path
    return mods


MODULES = _modules()


def _rank(module: str) -> int:
    parts = module.split(".")[2:]
    if not parts:
        return len(LAYERS)
    if len(parts) == 1 and parts[0] in ROOT_RANKS:
        return ROOT_RANKS[parts[0]]
    assert parts[0] in LAYERS, f"{module}: folder {parts[0]!r} is not in the layer order"
    return LAYERS.index(parts[0])


def _base(module: str, path: pathlib.Path, node: ast.ImportFrom) -> str:
    """The absolute module a (possibly relative) ``from`` import names."""
    if not node.level:
        return node.module or ""
    package = module.split(".") if path.name == "__init__.py" else module.split(".")[:-1]
    package = package[: len(package) - node.level + 1]
    return ".".join(package + ([node.module] if node.module else []))


def _imports(module: str, path: pathlib.Path) -> list[tuple[int, str, str | None]]:
    """(line, imported module, imported name or None) for every import in
    the file, at any depth, within the package."""
    found = []
    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.Import):
            found += [(node.lineno, a.name, None) for a in node.names]
        elif isinstance(node, ast.ImportFrom):
            base = _base(module, path, node)
            for a in node.names:
                sub = f"{base}.{a.name}"
                found.append((node.lineno, sub, None) if sub in MODULES else (node.lineno, base, a.name))
    return [(ln, m, n) for ln, m, n in found if m == PACKAGE or m.startswith(PACKAGE + ".")]


GRAPH = {m: _imports(m, p) for m, p in MODULES.items()}


def _private_attributes(module: str, path: pathlib.Path) -> list[str]:
    """Uses of ``mod._name`` where ``mod`` names another package module."""
    tree = ast.parse(path.read_text(), str(path))
    bound = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom):
            base = _base(module, path, node)
            bound |= {a.asname or a.name for a in node.names if f"{base}.{a.name}" in MODULES}
    return [
        f"{module}:{node.lineno} uses {node.value.id}.{node.attr}"
        for node in ast.walk(tree)
        if isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name) and node.value.id in bound
        and node.attr.startswith("_") and not node.attr.startswith("__")
    ]


def test_imports_point_down_the_layers():
    upward = [
        f"{m}:{ln} imports {target} ({_rank(target)} > {_rank(m)})"
        for m, found in GRAPH.items()
        for ln, target, _ in found
        if target in MODULES and _rank(target) > _rank(m)
    ]
    assert upward == []


def test_no_private_names_cross_modules():
    private = [
        f"{m}:{ln} imports {target}.{name}"
        for m, found in GRAPH.items()
        for ln, target, name in found
        if name and name.startswith("_") and not name.startswith("__") and target != m
    ]
    private += [f"{m}: imports {t}" for m, found in GRAPH.items() for _, t, _ in found
                if any(p.startswith("_") and not p.startswith("__") for p in t.split(".")[2:])
                and t != f"{PACKAGE}._version"]
    private += [use for m, p in MODULES.items() for use in _private_attributes(m, p)]
    assert private == []


def test_no_import_cycles():
    edges = {m: sorted({t for _, t, _ in found if t in MODULES and t != m}) for m, found in GRAPH.items()}
    state: dict[str, int] = {}  # 1 on the path, 2 done
    cycles: list[list[str]] = []

    def visit(m: str, path: list[str]) -> None:
        state[m] = 1
        for t in edges[m]:
            if state.get(t) == 1:
                cycles.append(path[path.index(t):] + [t])
            elif t not in state:
                visit(t, path + [t])
        state[m] = 2

    for m in edges:
        if m not in state:
            visit(m, [m])
    assert cycles == []


def test_the_order_knows_every_folder():
    assert all(_rank(m) >= 0 for m in MODULES)
