#!/usr/bin/env bash
# Configures and builds the Windows tree in build/ (and, with --native, the
# sanitizer tree in build-native/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake >/dev/null
fi
cmake --build build -- -j2
if [ "${1:-}" = "--native" ]; then
  if [ ! -f build-native/build.ninja ]; then
    CC=clang CXX=clang++ cmake -S . -B build-native -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSALY_NATIVE=ON >/dev/null
  fi
  cmake --build build-native -- -j2
fi
