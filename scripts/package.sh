#!/usr/bin/env bash
# Builds the Debian packages from a configured and built tree. $1: build folder.
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
rm -rf "$build/packages"
cd "$build"
cpack -G DEB --config CPackConfig.cmake
ls -1 "$build"/packages/*.deb
