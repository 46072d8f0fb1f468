#!/usr/bin/env python3
"""Self-test of scripts/check-layers.py: builds a small tree in a temporary
folder, checks that the clean tree passes, then adds one offence at a time
(each a way the check was once passed by) and checks that it is reported.
Prints one line per case; exits 1 when any case fails."""
import importlib.util
import pathlib
import sys
import tempfile

sys.dont_write_bytecode = True
_spec = importlib.util.spec_from_file_location("check_layers", pathlib.Path(__file__).with_name("check-layers.py"))
check_layers = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check_layers)

# A clean tree: the common library and the framework utilities (layer 0,
# the framework above the common library), the toolbar (3), the service
# with its nested store (4), and a test that may use anything.
CLEAN = {
    "CMakeLists.txt": "add_library(CommonHeaders INTERFACE)\n"
                      "target_include_directories(CommonHeaders INTERFACE Common/include)\n",
    "Common/include/KoraStatus.h": "#pragma once\n",
    "Common/CvCommon/CMakeLists.txt": "add_library(CvCommon STATIC src/Storage.cpp)\n"
                                      "target_include_directories(CvCommon PUBLIC include)\n"
                                      "target_link_libraries(CvCommon PUBLIC CommonHeaders advapi32)\n"
                                      "tessaly_test(test_cvcommon SOURCES tests/Storage_test.cpp LIBS CvCommon Tessaly)\n",
    "Common/CvCommon/include/CvCommon/Storage.h": "#pragma once\n#include <string>\n",
    "Common/CvCommon/src/Storage.cpp": '#include "CvCommon/Storage.h"\n#include <windows.h>\n#include <KoraStatus.h>\n',
    # Tests may include any layer.
    "Common/CvCommon/tests/Storage_test.cpp": "#include <Tessaly/Interfaces.h>\n#include \"../src/Private.h\"\n",
    "Common/CvCommon/src/Private.h": "#pragma once\n",
    "Common/FrwkCommon/CMakeLists.txt": "add_library(FrwkCommon STATIC src/Utility.cpp)\n"
                                        "target_include_directories(FrwkCommon PUBLIC include)\n"
                                        "target_link_libraries(FrwkCommon PUBLIC CvCommon)\n",
    "Common/FrwkCommon/include/FrwkCommon/Utility.h": '#pragma once\n#include "CvCommon/Storage.h"\n',
    "Common/FrwkCommon/src/Utility.cpp": '#include "FrwkCommon/Utility.h"\n',
    "toolbar/CMakeLists.txt": "add_library(Tessaly SHARED src/Tessaly.cpp)\n"
                              "target_include_directories(Tessaly PUBLIC include)\n"
                              "target_link_libraries(Tessaly PRIVATE FrwkCommon)\n",
    "toolbar/include/Tessaly/Interfaces.h": "#pragma once\n",
    "toolbar/src/Tessaly.cpp": '#include <Tessaly/Interfaces.h>\n#include "FrwkCommon/Utility.h"\n',
    "programs/KoraService/CMakeLists.txt": "add_executable(KoraService src/Main.cpp)\n"
                                           "target_link_libraries(KoraService PRIVATE KoraServiceStore Tessaly)\n",
    "programs/KoraService/src/Main.cpp": '#include "KoraServiceStore/Store.h"\n',
    "programs/KoraService/store/CMakeLists.txt": "add_library(KoraServiceStore STATIC src/Store.cpp)\n"
                                                 "target_include_directories(KoraServiceStore PUBLIC include)\n",
    "programs/KoraService/store/include/KoraServiceStore/Store.h": "#pragma once\n",
    "programs/KoraService/store/src/Store.cpp": '#include "KoraServiceStore/Store.h"\n#include "Scan.h"\n',
    "programs/KoraService/store/src/Scan.h": "#pragma once\n",
}

# (name, files changed or added, a piece of the offence expected)
CASES = [
    ("an angle-bracket include of a higher layer",
     {"Common/CvCommon/src/Storage.cpp": "#include <Tessaly/Interfaces.h>\n"},
     "common (layer 0) includes toolbar (layer 3)"),
    ("a quoted include of a higher layer",
     {"Common/CvCommon/src/Storage.cpp": '#include "Tessaly/Interfaces.h"\n'},
     "common (layer 0) includes toolbar (layer 3)"),
    ("an include of a header in a nested include/ folder, from a lower layer",
     {"toolbar/src/Tessaly.cpp": '#include "KoraServiceStore/Store.h"\n'},
     "toolbar (layer 3) includes program (layer 4)"),
    ("an include into a nested component's src/ folder",
     {"programs/KoraService/src/Main.cpp": '#include "../store/src/Scan.h"\n'},
     "into another component's src/ folder"),
    ("a cycle inside a layer, by includes",
     {"Common/CvCommon/src/Storage.cpp": '#include "FrwkCommon/Utility.h"\n'},
     "cycle between Common/CvCommon -> Common/FrwkCommon -> Common/CvCommon"),
    ("a cycle inside a layer, by a link",
     {"Common/CvCommon/CMakeLists.txt": "add_library(CvCommon STATIC src/Storage.cpp)\n"
                                        "target_include_directories(CvCommon PUBLIC include)\n"
                                        "target_link_libraries(CvCommon PUBLIC FrwkCommon)\n"},
     "cycle between Common/CvCommon -> Common/FrwkCommon -> Common/CvCommon"),
    ("a link to a higher layer",
     {"Common/CvCommon/CMakeLists.txt": "add_library(CvCommon STATIC src/Storage.cpp)\n"
                                        "target_include_directories(CvCommon PUBLIC include)\n"
                                        "target_link_libraries(CvCommon PUBLIC Tessaly)\n"},
     "CvCommon (Common/CvCommon) links Tessaly (toolbar): common (layer 0) links toolbar (layer 3)"),
    ("a delay-loaded link to a higher layer",
     {"Common/FrwkCommon/CMakeLists.txt": "add_library(FrwkCommon STATIC src/Utility.cpp)\n"
                                          "target_include_directories(FrwkCommon PUBLIC include)\n"
                                          "tessaly_delay_load(FrwkCommon Tessaly)\n"},
     "common (layer 0) links toolbar (layer 3)"),
    ("another component's src/ folder on an include path",
     {"toolbar/CMakeLists.txt": "add_library(Tessaly SHARED src/Tessaly.cpp)\n"
                                "target_include_directories(Tessaly PUBLIC include ../Common/CvCommon/src)\n"},
     "another component's src/"),
    ("a higher layer's include folder on an include path",
     {"Common/CvCommon/CMakeLists.txt": "add_library(CvCommon STATIC src/Storage.cpp)\n"
                                        "target_include_directories(CvCommon PUBLIC include ../../toolbar/include)\n"},
     "an include folder of a higher layer"),
]


def write_tree(root, files):
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def main():
    failures = 0
    with tempfile.TemporaryDirectory(prefix="check-layers-") as temp:
        clean_root = pathlib.Path(temp) / "clean"
        write_tree(clean_root, CLEAN)
        problems = check_layers.check(clean_root)
        if problems:
            failures += 1
            print("check-layers self-test: FAILED: the clean tree has offences:\n  " + "\n  ".join(problems))
        for number, (name, changes, expected) in enumerate(CASES):
            root = pathlib.Path(temp) / f"case{number}"
            write_tree(root, {**CLEAN, **changes})
            problems = check_layers.check(root)
            if not any(expected in problem for problem in problems):
                failures += 1
                print(f"check-layers self-test: FAILED: {name}: expected an offence with \"{expected}\", got:\n  " +
                      ("\n  ".join(problems) or "none"))
    print(f"check-layers self-test: {len(CASES) + 1 - failures} of {len(CASES) + 1} cases pass")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
