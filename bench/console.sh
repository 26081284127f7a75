#!/usr/bin/env bash
# The console on a pipe or a file: 10,000 mixed console lines typed at the native board
# (help, navigation, listings, statistics; about 1.9 MB of output), this build against
# an earlier build of the board, as paired whole-process runs (pair_bench: min/median/max
# of the pair ratios), with output to a file and to a pipe; then the write calls of each
# side (strace -c) and a byte-for-byte comparison of their outputs.
# Usage: console.sh BIN_DIR BASELINE_VARDO [--runs N]
#   BASELINE_VARDO: bench/baseline.sh COMMIT DIR builds one. Each side runs on an image
#   made by its own build's vardo-fixture (found beside the board), since the image
#   format may differ between the builds.
set -euo pipefail
bin=$(cd "$1" && pwd)
baseline=$(realpath "$2")
shift 2
runs=9
if [[ ${1:-} == --runs ]]; then
    runs=$2
fi
root=${BENCH_DIR:-$bin/..}
work=$(mktemp -d "$root/bench-console.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

commands=("help" "cd /title" "ls" "attr /title" "statfs" "cd /" "list" "stat /title" "ls" "help s")
for ((i = 0; i < 10000; i++)); do
    printf '%s\n' "${commands[i % ${#commands[@]}]}"
done >mixed.in
"$bin/vardo-fixture" samples console.img >/dev/null
baseline_fixture=$(dirname "$baseline")/vardo-fixture
[ -x "$baseline_fixture" ] || baseline_fixture=$bin/vardo-fixture
"$baseline_fixture" samples baseline.img >/dev/null
setup="cp $work/console.img \$PAIR_WORK/c.img"
baseline_setup="cp $work/baseline.img \$PAIR_WORK/c.img"

for to in file pipe; do
    if [[ $to == file ]]; then
        sink() { echo ">\$PAIR_WORK/out"; }
    else
        sink() { echo "| cat >/dev/null"; }
    fi
    "$bin/pair_bench" --dir "$work" --runs "$runs" --ratio speed --goal-min 2 \
        --name "console-10000-mixed-lines-to-a-$to-vs-baseline" \
        --a-label "this build" --a-setup "$setup" \
        --a "$bin/vardo --ticks-step 1 --nand \$PAIR_WORK/c.img <mixed.in $(sink)" \
        --a-flush "write-back of the image and fdatasync at exit" \
        --b-label "baseline" --b-setup "$baseline_setup" \
        --b "$baseline --ticks-step 1 --nand \$PAIR_WORK/c.img <mixed.in $(sink)" \
        --b-flush "write-back of the image and fdatasync at exit"
done

for side in "$bin/vardo" "$baseline"; do
    if [[ $side == "$baseline" ]]; then cp baseline.img c.img; else cp console.img c.img; fi
    strace -f -c -e trace=write -o strace.out "$side" --ticks-step 1 --nand c.img <mixed.in >/dev/null
    echo "  write calls of $side: $(awk '$NF == "write" {print $4}' strace.out)"
done
cp console.img c.img
"$bin/vardo" --ticks-step 1 --nand c.img <mixed.in >out.a
cp baseline.img c.img
"$baseline" --ticks-step 1 --nand c.img <mixed.in >out.b
# the banner's build stamp differs between builds; nothing else may
if cmp -s <(sed 's/\[built: [^]]*\]//' out.a) <(sed 's/\[built: [^]]*\]//' out.b); then
    echo "  console output identical on both builds (build stamp aside), $(wc -c <out.a) bytes"
else
    echo "  console outputs DIFFER"
    exit 1
fi
