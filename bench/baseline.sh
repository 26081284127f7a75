#!/usr/bin/env bash
# Builds the native board of an earlier commit, for measures.sh --baseline, in a folder
# outside the source tree: the commit's files are unpacked there by git archive, so the
# repository and its worktrees are left as they are.
# Usage: baseline.sh COMMIT DIR    (prints the path of the board it built; its vardo-nand,
# which makes images of its own format, lies beside it)
set -euo pipefail
commit=$1 dir=$2
src=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$dir/src"
git -C "$src" archive "$commit" | tar -x -C "$dir/src"
cmake -S "$dir/src" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARDO_BENCH=OFF \
    >"$dir/configure.log"
cmake --build "$dir/build" -j"${BUILD_JOBS:-8}" --target vardo vardo-nand >"$dir/build.log"
echo "$dir/build/bin/vardo"
