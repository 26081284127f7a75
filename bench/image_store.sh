#!/usr/bin/env bash
# What the image store's write policy costs: the native board against an earlier build of
# it (bench/baseline.sh builds one), paired whole-process runs by pair_bench on the same
# disk, for cp of 64 MiB inside the image and for a 64 MiB import; with --sync as well.
# Each run ends with the image on the PC's disk: both boards write it back at exit.
# Usage: image_store.sh BIN_DIR BASELINE_VARDO [--runs N]
set -euo pipefail
bin=$(cd "$1" && pwd)
baseline=$(realpath "$2")
shift 2
runs=9
while (($#)); do
    case $1 in
    --runs) runs=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
    esac
done
root=${BENCH_DIR:-$bin/..}
work=$(mktemp -d "$root/bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
pair=("$bin/pair_bench" --dir "$work" --runs "$runs")

head -c 67108864 /dev/urandom >big.bin
"$bin/vardo-nand" create cp.img >/dev/null
"$bin/vardo-nand" put cp.img big.bin /big >/dev/null
printf 'cp /big /big2\n' >cp.in
"$bin/vardo-fixture" package pkg64.pkg --title 0x0001000142454e43 \
    --content big.bin:0:0:1 >/dev/null
printf 'import pkg64.pkg\n' >import.in
fresh_image="rm -f \$PAIR_WORK/img && $bin/vardo-nand create \$PAIR_WORK/img >/dev/null && sync"

for flags in "" "--sync"; do
    label=${flags:-default}
    "${pair[@]}" --name "cp-64MiB-${label}-vs-baseline" --bytes 67108864 \
        --a-label "vardo $flags" --a-setup "cp cp.img \$PAIR_WORK/c.img && sync" \
        --a "$bin/vardo --ticks-step 1 $flags --nand \$PAIR_WORK/c.img <cp.in >\$PAIR_WORK/out && grep -q 'Copied file to /big2' \$PAIR_WORK/out" \
        --a-flush "ordered write-backs" \
        --b-label "baseline" --b-setup "cp cp.img \$PAIR_WORK/c.img && sync" \
        --b "$baseline --ticks-step 1 --nand \$PAIR_WORK/c.img <cp.in >\$PAIR_WORK/out && grep -q 'Copied file to /big2' \$PAIR_WORK/out" \
        --b-flush "the baseline's flush at exit" --goal-max 1.1
    "${pair[@]}" --name "import-64MiB-${label}-vs-baseline" --bytes 67108864 \
        --a-label "vardo $flags" --a-setup "$fresh_image" \
        --a "$bin/vardo --ticks-step 1 $flags --nand \$PAIR_WORK/img <import.in >\$PAIR_WORK/out && grep -q 'Importing title -> OK' \$PAIR_WORK/out" \
        --a-flush "ordered write-backs" \
        --b-label "baseline" --b-setup "$fresh_image" \
        --b "$baseline --ticks-step 1 --nand \$PAIR_WORK/img <import.in >\$PAIR_WORK/out && grep -q 'Importing title -> OK' \$PAIR_WORK/out" \
        --b-flush "the baseline's flush at exit" --goal-max 1.1
done
