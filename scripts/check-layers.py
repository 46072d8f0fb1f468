#!/usr/bin/env python3
"""Checks the include and link rules of the source tree:

1. Includes and links only point down the layers. Each top folder (or folder
   of components) has a layer:

       testing/ (test support), bench/ (benchmarks)              5
       programs/, tools/ (programs)                              4
       toolbar/ (Tessaly.dll)                                    3
       kora/ (the service-platform client)                       2
       replacements/ (the platform's libraries, public headers)  1
       Common/ (the common library and shared headers)           0

   Code may include headers of its own layer or below, and a target may
   link (target_link_libraries, tessaly_delay_load) or add the include
   folders of (target_include_directories) its own layer or below. Tests and
   fuzz targets (a component's tests/ or fuzz/ folder, a tessaly_test) may
   use any layer.
2. No code includes into another component's src/ or tests/ folder: what
   one component offers another is in its include/ folders. A component's
   own tests may include its src/. A folder with its own CMakeLists.txt
   inside a component (programs/KoraService/store) counts as a component of
   its own here.
3. A private library is included and linked only by the components it
   serves.
4. No CMakeLists.txt adds another component's src/ or tests/ folder to a
   target's include path.
5. No cycle between components, within a layer too: the includes and links
   of product code (not tests) make a graph with no loop.

Both kinds of include are checked ("x.h" and <x.h>); a name is ours when it
is found beside the including file (quoted only) or under any include/
folder of the tree, nested ones too. Prints each offence and exits 1 when
there is any. `check(root)` is what scripts/check-layers-selftest.py runs on
small trees of its own."""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">\n]+)[">]', re.M)
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
PRIVATE_FOLDERS = ("src", "tests")

# Folder -> (layer name, rank). Folders that hold several components
# (Common/, replacements/, programs/, tools/) make one component per subfolder.
LAYERS = {
    "Common": ("common", 0),
    "replacements": ("replacement", 1),
    "kora": ("service-platform client", 2),
    "toolbar": ("toolbar", 3),
    "programs": ("program", 4),
    "tools": ("program", 4),
    "bench": ("benchmark", 5),
    "testing": ("test support", 5),
}
GROUPS = {"Common", "replacements", "programs", "tools"}

# Private libraries and the only components that may include or link them.
PRIVATE = {
    "replacements/KoraProtocol": {"replacements/KoraCli", "programs/KoraService", "testing"},
}


def layer_of(relative):
    return LAYERS.get(relative.parts[0], (None, -1)) if relative.parts else (None, -1)


def is_test_code(relative):
    return relative.parts[0] == "testing" or any(p in ("tests", "fuzz") for p in relative.parts)


class Tree:
    """The components, include folders and sources of one source tree."""

    def __init__(self, root):
        self.root = pathlib.Path(root).resolve()
        self.sources = []
        self.include_roots = []
        self.nested = set()  # folders with their own CMakeLists.txt below a component folder
        for path in sorted(self.root.glob("**/*")):
            relative = path.relative_to(self.root)
            if not relative.parts or relative.parts[0] not in LAYERS:
                continue
            if path.is_dir() and path.name == "include" and not any(p in ("tests", "fuzz") for p in relative.parts):
                self.include_roots.append(path)
            elif path.is_file() and path.suffix in SOURCE_SUFFIXES:
                self.sources.append((path, relative))
            elif path.is_file() and path.name == "CMakeLists.txt":
                folder = relative.parent
                base = self.base_component(folder / "x")
                if base and len(folder.parts) > len(base.split("/")):
                    self.nested.add(folder.as_posix())
        self.components = sorted({self.component_of(relative) for _, relative in self.sources} - {None})

    @staticmethod
    def base_component(relative):
        """The component folder of a path relative to the root, by layer
        folder alone (Common/CvCommon, kora, ...), or None."""
        parts = relative.parts
        if not parts or parts[0] not in LAYERS:
            return None
        if parts[0] in GROUPS:
            return "/".join(parts[:2]) if len(parts) > 2 else None
        return parts[0]

    def component_of(self, relative):
        """The component of a path: the deepest nested component folder
        holding it, else its base component."""
        posix = relative.as_posix()
        best = None
        for nested in self.nested:
            if posix.startswith(nested + "/") and (best is None or len(nested) > len(best)):
                best = nested
        return best or self.base_component(relative)

    def private_folder(self, relative, component):
        """The private folder (src or tests) of `component` that holds the
        path, else None."""
        rest = relative.parts[len(component.split("/")):]
        return rest[0] if rest and rest[0] in PRIVATE_FOLDERS else None

    def resolve(self, name, path, own, quoted):
        """Where an include of `name` in `path` leads: (file, kind) with kind
        one of "local", "public", "own-private", "foreign-private"; None when
        the header is not ours (a system or third-party header)."""
        if quoted:
            local = (path.parent / name).resolve()
            if local.is_file():
                return local, "local"
        for folder in self.include_roots:
            candidate = folder / name
            if candidate.is_file():
                return candidate, "public"
        if own:
            for folder in PRIVATE_FOLDERS:
                candidate = self.root / own / folder / name
                if candidate.is_file():
                    return candidate, "own-private"
        for component in self.components:
            for folder in PRIVATE_FOLDERS:
                candidate = self.root / component / folder / name
                if candidate.is_file():
                    return candidate, "foreign-private"
        return None


def add_edge(edges, source, target, evidence):
    if source and target and source != target:
        edges.setdefault(source, {}).setdefault(target, evidence)


def check_sources(tree, problems, edges):
    for path, relative in tree.sources:
        own = tree.component_of(relative)
        test = is_test_code(relative)
        layer, rank = layer_of(relative)
        for bracket, name in INCLUDE.findall(path.read_text(errors="replace")):
            resolved = tree.resolve(name, path, own, bracket == '"')
            if resolved is None:
                continue
            target, kind = resolved
            try:
                target_relative = target.relative_to(tree.root)
            except ValueError:
                continue
            target_component = tree.component_of(target_relative)
            shown = f"<{name}>" if bracket == "<" else name
            where = f"{relative}: includes {shown} ({target_relative})"
            if target_component and target_component != own:
                private = tree.private_folder(target_relative, target_component)
                if kind == "foreign-private" or private:
                    problems.append(f"{where}: into another component's {private or 'src'}/ folder")
                    continue
                allowed = PRIVATE.get(target_component)
                if allowed is not None and own not in allowed and not (test and own == target_component):
                    problems.append(f"{where}: {target_component} is private to {', '.join(sorted(allowed))}")
                    continue
            if kind == "own-private" and not test:
                problems.append(f"{where}: the component's private headers are for its own code and tests")
                continue
            target_layer, target_rank = layer_of(target_relative)
            if not test and target_rank > rank:
                problems.append(f"{where}: {layer} (layer {rank}) includes {target_layer} (layer {target_rank})")
                continue
            if not test:
                add_edge(edges, own, target_component, where)


# ---- CMake --------------------------------------------------------------

CMAKE_CALL = re.compile(
    r"\b(add_library|add_executable|tessaly_test|target_link_libraries|target_include_directories|"
    r"tessaly_delay_load)\s*\(([^)]*)\)", re.S)
CMAKE_KEYWORDS = {"PUBLIC", "PRIVATE", "INTERFACE", "SYSTEM", "BEFORE", "AFTER", "STATIC", "SHARED", "MODULE",
                  "OBJECT", "IMPORTED", "GLOBAL", "EXCLUDE_FROM_ALL", "WIN32", "ALIAS", "LINK_PUBLIC",
                  "LINK_PRIVATE", "LINK_INTERFACE_LIBRARIES", "SOURCES", "LIBS", "LOCKS", "TIMEOUT"}


def cmake_calls(tree):
    """Every call of interest: (CMakeLists relative path, folder, command, arguments)."""
    for path in sorted(tree.root.glob("**/CMakeLists.txt")):
        relative = path.relative_to(tree.root)
        if len(relative.parts) > 1 and relative.parts[0] not in LAYERS:
            continue
        text = re.sub(r"#[^\n]*", "", path.read_text())
        for command, arguments in CMAKE_CALL.findall(text):
            yield relative, path.parent, command, arguments.split()


def folder_of(token, folder, root):
    """An include folder argument as a path relative to the root, or None."""
    token = token.replace("${CMAKE_SOURCE_DIR}", str(root)).replace("${CMAKE_CURRENT_SOURCE_DIR}", str(folder))
    if token.startswith("$") or token in CMAKE_KEYWORDS:
        return None
    try:
        return (folder / token).resolve().relative_to(root)
    except ValueError:
        return None


class Target:
    def __init__(self, name, cmake, component, test):
        self.name, self.cmake, self.component, self.test = name, cmake, component, test


def cmake_targets(tree):
    """Our targets by name, each with its component (the folder of its
    CMakeLists.txt; for the top one, the folder of its first include
    directory) and whether it is test code."""
    targets = {}
    top_level_includes = {}
    for relative, folder, command, arguments in cmake_calls(tree):
        if command == "target_include_directories" and len(relative.parts) == 1 and arguments:
            for token in arguments[1:]:
                found = folder_of(token, folder, tree.root)
                if found is not None and arguments[0] not in top_level_includes:
                    top_level_includes[arguments[0]] = found
    for relative, folder, command, arguments in cmake_calls(tree):
        if command not in ("add_library", "add_executable", "tessaly_test") or not arguments:
            continue
        name = arguments[0]
        if len(relative.parts) == 1:
            include = top_level_includes.get(name)
            component = tree.component_of(include / "x") if include is not None else None
        else:
            component = tree.component_of(relative.parent / "x")
        sources = [pathlib.PurePosixPath(token) for token in arguments[1:]
                   if token not in CMAKE_KEYWORDS and not token.startswith("$")]
        test = (command == "tessaly_test" or (component or "").split("/")[0] in ("testing", "bench") or
                any(part in ("tests", "fuzz") for source in sources for part in source.parts))
        if component:
            targets.setdefault(name, Target(name, relative, component, test))
    return targets


def check_cmake(tree, problems, edges):
    targets = cmake_targets(tree)
    for relative, folder, command, arguments in cmake_calls(tree):
        if not arguments:
            continue
        owner = targets.get(arguments[0])
        if command == "target_include_directories":
            own = owner.component if owner else tree.component_of(relative.parent / "x")
            for token in arguments[1:]:
                folder_relative = folder_of(token, folder, tree.root)
                component = tree.component_of(folder_relative / "x") if folder_relative is not None else None
                if not component or component == own:
                    continue
                private = tree.private_folder(folder_relative / "x", component)
                if private:
                    problems.append(f"{relative}: adds {folder_relative} (another component's {private}/) "
                                    "to an include path")
                elif owner and not owner.test:
                    if layer_of(folder_relative)[1] > layer_of(pathlib.Path(own))[1]:
                        problems.append(f"{relative}: {owner.name} ({own}) adds {folder_relative}, an include "
                                        "folder of a higher layer")
                    else:
                        add_edge(edges, own, component, f"{relative}: {owner.name} adds {folder_relative}")
            continue
        if command == "tessaly_test":
            libraries = []
            if "LIBS" in arguments:
                for token in arguments[arguments.index("LIBS") + 1:]:
                    if token in CMAKE_KEYWORDS:
                        break
                    libraries.append(token)
        elif command in ("target_link_libraries", "tessaly_delay_load"):
            libraries = arguments[1:]
        else:
            continue
        if owner is None:
            continue
        for library in libraries:
            linked = targets.get(library)
            if linked is None or linked.component == owner.component:
                continue
            where = f"{relative}: {owner.name} ({owner.component}) links {library} ({linked.component})"
            allowed = PRIVATE.get(linked.component)
            if allowed is not None and owner.component not in allowed and not owner.test:
                problems.append(f"{where}: {linked.component} is private to {', '.join(sorted(allowed))}")
                continue
            if owner.test:
                continue
            layer, rank = layer_of(pathlib.Path(owner.component))
            linked_layer, linked_rank = layer_of(pathlib.Path(linked.component))
            if linked_rank > rank:
                problems.append(f"{where}: {layer} (layer {rank}) links {linked_layer} (layer {linked_rank})")
                continue
            add_edge(edges, owner.component, linked.component, where)


# ---- cycles -------------------------------------------------------------

def check_cycles(edges, problems):
    """One offence per set of components that reach each other (Tarjan's
    strongly connected components, iterative), with one edge of each step
    of a loop through them as the evidence."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = 0
    for start in sorted(edges):
        if start in index:
            continue
        work = [(start, iter(sorted(edges.get(start, {}))))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is not None:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(edges.get(child, {})))))
                elif child in on_stack:
                    low[node] = min(low[node], index[child])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                members = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    members.append(member)
                    if member == node:
                        break
                if len(members) > 1:
                    found.append(sorted(members))
    for members in found:
        loop = shortest_loop(edges, members)
        steps = "; ".join(edges[a][b] for a, b in zip(loop, loop[1:]))
        problems.append(f"cycle between {' -> '.join(loop)}: {steps}")


def shortest_loop(edges, members):
    """A shortest path from the first member back to itself inside `members`."""
    start = members[0]
    allowed = set(members)
    previous = {start: None}
    frontier = [start]
    while frontier:
        following = []
        for node in frontier:
            for child in sorted(edges.get(node, {})):
                if child == start:
                    path = []
                    while node is not None:
                        path.append(node)
                        node = previous[node]
                    return list(reversed(path)) + [start]
                if child in allowed and child not in previous:
                    previous[child] = node
                    following.append(child)
        frontier = following
    return members + [start]


def check(root):
    """Every offence of the tree at `root`, as lines of text."""
    tree = Tree(root)
    problems = []
    edges = {}
    check_sources(tree, problems, edges)
    check_cmake(tree, problems, edges)
    check_cycles(edges, problems)
    return problems


def main():
    problems = check(pathlib.Path(__file__).resolve().parent.parent)
    for problem in problems:
        print(problem)
    print(f"layers: {len(problems)} offences")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
