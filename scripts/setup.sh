#!/usr/bin/env bash
# Installs what the project needs on a Debian 12 machine, then configures and builds.
#   scripts/setup.sh [--sanitize | --tsan] [--build-dir DIR] [--no-install] [--no-build]
#     --sanitize    Debug build with AddressSanitizer and UndefinedBehaviorSanitizer
#                   (default build folder: build-asan; its grammar data and speech-segmenter
#                   come from build/, configured if need be)
#     --tsan        optimised build with ThreadSanitizer (default build folder: build-tsan;
#                   tools from build/ as for --sanitize)
#     --build-dir   where to build (default: build)
#     --no-install  skip the package step (packages already present)
#     --no-build    install only
# Package lists live in scripts/deps/*.apt (one Debian package a line); every
# scripts/deps/*.sh hook runs after the packages are in (npm-sourced dependencies).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=""
SANITIZE=none
INSTALL=1
BUILD=1
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) SANITIZE=address ;;
    --tsan) SANITIZE=thread ;;
    --build-dir) BUILD_DIR=$2; shift ;;
    --no-install) INSTALL=0 ;;
    --no-build) BUILD=0 ;;
    *) echo "setup.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
if [ -z "$BUILD_DIR" ]; then
  case $SANITIZE in
    address) BUILD_DIR="$ROOT/build-asan" ;;
    thread) BUILD_DIR="$ROOT/build-tsan" ;;
    *) BUILD_DIR="$ROOT/build" ;;
  esac
fi
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
export ROOT BUILD_DIR
export DEBIAN_FRONTEND=noninteractive

if [ $INSTALL = 1 ]; then
  mapfile -t pkgs < <(cat "$ROOT"/scripts/deps/*.apt | sed 's/#.*//' | tr -s ' \t' '\n' | grep -v '^$' | sort -u)
  missing=()
  for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    SUDO=""
    [ "$(id -u)" = 0 ] || SUDO="sudo"
    echo "setup: installing ${#missing[@]} Debian packages"
    $SUDO apt-get update -qq
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" > /tmp/parlune-apt.log 2>&1 \
      || { tail -n 30 /tmp/parlune-apt.log >&2; exit 1; }
  fi
  for hook in "$ROOT"/scripts/deps/*.sh; do
    [ -e "$hook" ] || continue
    echo "setup: $(basename "$hook")"
    bash "$hook"
  done
fi

[ $BUILD = 1 ] || exit 0

JOBS=$(nproc)
args=(-S "$ROOT" -G Ninja)
# CI needs line tables for its backtraces, not full debug information (a third of the build).
# A fresh build reads the common headers precompiled; ccache, which a developer's builds come
# from, does not cache what uses them.
if [ -n "${CI+set}" ]; then
  args+=(-DDROVAN_DEBUG_INFO=lines -DDROVAN_PRECOMPILED_HEADERS=ON)
fi
if command -v ccache > /dev/null; then
  args+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
if [ $SANITIZE != none ]; then
  # The grammar data and speech-segmenter come from the main build folder (configured here if
  # it is not yet), built there only as far as they need: they are tools, not code under test.
  TOOLS_DIR="$ROOT/build"
  if [ $SANITIZE = address ]; then
    args+=(-DCMAKE_BUILD_TYPE=Debug -DDROVAN_SANITIZE=ON)
  else
    # ThreadSanitizer slows a program five- to fifteenfold: the code under test stays optimised.
    args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DDROVAN_THREAD_SANITIZER=ON)
  fi
  if [ "$BUILD_DIR" != "$TOOLS_DIR" ]; then
    if [ ! -f "$TOOLS_DIR/CMakeCache.txt" ]; then
      mkdir -p "$TOOLS_DIR"
      cmake "${args[@]}" -B "$TOOLS_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDROVAN_SANITIZE=OFF \
        -DDROVAN_THREAD_SANITIZER=OFF \
        > "$TOOLS_DIR/configure.log" 2>&1 || { tail -n 40 "$TOOLS_DIR/configure.log" >&2; exit 1; }
    fi
    args+=(-DDROVAN_TOOLS_BUILD_DIR="$TOOLS_DIR")
  fi
else
  args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
fi
mkdir -p "$BUILD_DIR"
cmake "${args[@]}" -B "$BUILD_DIR" > "$BUILD_DIR/configure.log" 2>&1 || { tail -n 40 "$BUILD_DIR/configure.log" >&2; exit 1; }
cmake --build "$BUILD_DIR" -j "$JOBS"
