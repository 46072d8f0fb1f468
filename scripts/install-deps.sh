#!/usr/bin/env bash
# Installs the build and test tools from Debian's packages; quiet and quick
# when everything is already there.
set -euo pipefail
packages=(
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev mingw-w64-tools
  wine64 libboost-dev rapidjson-dev cmake ninja-build googletest
  clang libclang-rt-14-dev libfuzzer-14-dev
  openssl curl python3
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi
