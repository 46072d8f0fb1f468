#!/usr/bin/env python3
"""Checks that includes only point down the layers:

    toolbar, tools, bench, service program  (top)
      -> kora (service-platform client)
        -> replacements' public headers
          -> Common (CvCommon, FrwkCommon, AtlLite, PatternEngine, include)

Tests and the test support may include anything. Prints the offending
includes and exits 1 when there are any."""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

# Where each quoted include prefix lives.
OWNERS = {
    "Tessaly/": "toolbar",
    "kora/": "kora",
    "CvCommon/": "common", "FrwkCommon/": "common", "AtlLite/": "common", "PatternEngine/": "common",
    "CvDbgTrace.h": "common", "BrokerInterface/": "common", "PeltraLanguageDetect.h": "common",
    "KoraMsg.h": "replacement", "KoraJson.h": "replacement", "KoraCli.h": "replacement", "KoraLog.h": "replacement",
    "KoraInstall.h": "replacement", "KoraServiceProtocol.h": "replacement",
}
RANK = {"common": 0, "replacement": 1, "kora": 2, "toolbar": 3}


def layer_of(path):
    parts = path.relative_to(ROOT).parts
    if any(p in ("tests", "fuzz") for p in parts) or parts[0] in ("testing", "tools", "bench"):
        return None  # may include anything
    if parts[0] == "Common":
        return "common"
    if parts[0] == "kora":
        return "kora"
    if parts[0] == "toolbar":
        return "toolbar"
    if parts[0] == "replacements":
        return "toolbar" if parts[1] == "KoraService" else "replacement"  # the service is a program
    return None


def main():
    problems = []
    for path in sorted(ROOT.glob("**/*")):
        if path.suffix not in (".h", ".hpp", ".cpp", ".cc") or "build" in path.relative_to(ROOT).parts[0]:
            continue
        layer = layer_of(path)
        if layer is None:
            continue
        for name in INCLUDE.findall(path.read_text(errors="replace")):
            owner = next((o for prefix, o in OWNERS.items() if name.startswith(prefix)), None)
            if owner is not None and RANK[owner] > RANK[layer]:
                problems.append(f"{path.relative_to(ROOT)}: {layer} includes {name} ({owner})")
    for problem in problems:
        print(problem)
    print(f"layers: {len(problems)} upward includes")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
