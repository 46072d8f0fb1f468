#!/usr/bin/env python3
"""Checks the include rules of the source tree:

1. Includes only point down the layers. Each top folder (or folder of
   components) has a layer:

       testing/ (test support), bench/ (benchmarks)              5
       programs/, tools/ (programs)                              4
       toolbar/ (Tessaly.dll)                                    3
       kora/ (the service-platform client)                       2
       replacements/ (the platform's libraries, public headers)  1
       Common/ (the common library and shared headers)           0

   Code may include headers of its own layer or below. Tests and fuzz
   targets (a component's tests/ or fuzz/ folder) may include any layer.
2. No code includes into another component's src/ or tests/ folder: what
   one component offers another is in its include/ folder. A component's
   own tests may include its src/.
3. A private library is included only by the components it serves.
4. No CMakeLists.txt adds another component's src/ or tests/ folder to a
   target's include path.

Prints each offence and exits 1 when there is any."""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")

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

# Private libraries and the only components that may include them.
PRIVATE = {
    "replacements/KoraProtocol": {"replacements/KoraCli", "programs/KoraService", "testing"},
}


def component_of(relative):
    """The component folder of a path relative to ROOT, or None."""
    parts = relative.parts
    if not parts or parts[0] not in LAYERS:
        return None
    if parts[0] in GROUPS:
        return "/".join(parts[:2]) if len(parts) > 2 else None
    return parts[0]


def is_test_code(relative):
    return relative.parts[0] == "testing" or any(p in ("tests", "fuzz") for p in relative.parts)


def source_files():
    for path in sorted(ROOT.glob("**/*")):
        relative = path.relative_to(ROOT)
        if path.suffix in SOURCE_SUFFIXES and relative.parts[0] in LAYERS and path.is_file():
            yield path, relative


def components():
    found = set()
    for _, relative in source_files():
        component = component_of(relative)
        if component:
            found.add(component)
    return sorted(found)


def resolve(name, path, own, all_components):
    """Where `#include "name"` in `path` leads: (file, kind) with kind one of
    "local", "public", "own-private", "foreign-private"; None when the header
    is not ours (a system or third-party header)."""
    local = (path.parent / name).resolve()
    if local.is_file():
        return local, "local"
    for component in all_components:
        candidate = ROOT / component / "include" / name
        if candidate.is_file():
            return candidate, "public"
    for folder in ("src", "tests"):
        candidate = ROOT / own / folder / name if own else None
        if candidate is not None and candidate.is_file():
            return candidate, "own-private"
    for component in all_components:
        for folder in ("src", "tests"):
            candidate = ROOT / component / folder / name
            if candidate.is_file():
                return candidate, "foreign-private"
    return None


def check_sources(problems):
    all_components = components()
    for path, relative in source_files():
        own = component_of(relative)
        test = is_test_code(relative)
        layer, rank = LAYERS[relative.parts[0]]
        for name in INCLUDE.findall(path.read_text(errors="replace")):
            resolved = resolve(name, path, own, all_components)
            if resolved is None:
                continue
            target, kind = resolved
            try:
                target_relative = target.relative_to(ROOT)
            except ValueError:
                continue
            target_component = component_of(target_relative)
            where = f"{relative}: includes {name} ({target_relative})"
            if target_component and target_component != own:
                parts = target_relative.parts[len(target_component.split("/")):]
                if kind == "foreign-private" or (parts and parts[0] in ("src", "tests")):
                    problems.append(f"{where}: into another component's {parts[0]}/ folder")
                    continue
                allowed = PRIVATE.get(target_component)
                if allowed is not None and own not in allowed and not (test and own == target_component):
                    problems.append(f"{where}: {target_component} is private to {', '.join(sorted(allowed))}")
                    continue
            if kind == "own-private" and not test:
                problems.append(f"{where}: the component's private headers are for its own code and tests")
                continue
            target_layer, target_rank = LAYERS.get(target_relative.parts[0], (None, -1))
            if not test and target_rank > rank:
                problems.append(f"{where}: {layer} (layer {rank}) includes {target_layer} (layer {target_rank})")


CMAKE_DIRECTORY = re.compile(r"target_include_directories\s*\(([^)]*)\)", re.S)


def check_cmake(problems):
    for path in sorted(ROOT.glob("**/CMakeLists.txt")):
        relative = path.relative_to(ROOT)
        if relative.parts[0] not in LAYERS:
            continue
        own = component_of(relative.parent / "x") if len(relative.parts) > 1 else None
        for arguments in CMAKE_DIRECTORY.findall(path.read_text()):
            for token in arguments.split():
                token = token.replace("${CMAKE_SOURCE_DIR}", str(ROOT)).replace("${CMAKE_CURRENT_SOURCE_DIR}",
                                                                                 str(path.parent))
                if "/" not in token or token.startswith("$"):
                    continue
                folder = (path.parent / token).resolve()
                try:
                    folder_relative = folder.relative_to(ROOT)
                except ValueError:
                    continue
                component = component_of(folder_relative / "x")
                rest = folder_relative.parts[len(component.split("/")):] if component else ()
                if component and component != own and rest and rest[0] in ("src", "tests"):
                    problems.append(f"{relative}: adds {folder_relative} (another component's {rest[0]}/) "
                                    "to an include path")


def main():
    problems = []
    check_sources(problems)
    check_cmake(problems)
    for problem in problems:
        print(problem)
    print(f"layers: {len(problems)} offences")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
