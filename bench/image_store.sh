#!/usr/bin/env bash
# What the image store's write policy costs: the native board against an earlier build of
# it (bench/baseline.sh builds one), paired whole-process runs by pair_bench on the same
# disk, for cp of 64 MiB inside the image and for a 64 MiB import; with --sync as well.
# Each side runs on an image made by its own vardo-nand (the one beside BASELINE_VARDO for
# the baseline), so each keeps its own format; one more pair runs the board on both
# images, the format's share. Each run ends with the image on the PC's
# disk: both boards write it back at exit.
# With --unordered DIR, also the ordering's cost alone: DIR holds a build configured with
# -DVARDO_MEASURE_UNORDERED=ON, run as it is against itself with VARDO_UNORDERED_WRITEBACK
# set (no write-back forced or ordered, a flush at exit only; unsafe at a crash of the
# PC), on the same image.
# Usage: image_store.sh BIN_DIR BASELINE_VARDO [--runs N] [--unordered DIR]
set -euo pipefail
bin=$(cd "$1" && pwd)
baseline=$(realpath "$2")
shift 2
runs=9 unordered=
while (($#)); do
    case $1 in
    --runs) runs=$2; shift 2 ;;
    --unordered) unordered=$(cd "$2" && pwd); shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
    esac
done
baseline_nand=$(dirname "$baseline")/vardo-nand
if [[ ! -x $baseline_nand ]]; then
    echo "no $baseline_nand: build the baseline's vardo-nand too" >&2
    exit 2
fi
root=${BENCH_DIR:-$bin/..}
work=$(mktemp -d "$root/bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
pair=("$bin/pair_bench" --dir "$work" --runs "$runs")

head -c 67108864 /dev/urandom >big.bin
"$bin/vardo-nand" create cp.img >/dev/null
"$bin/vardo-nand" put cp.img big.bin /big >/dev/null
"$baseline_nand" create cp-baseline.img >/dev/null
"$baseline_nand" put cp-baseline.img big.bin /big >/dev/null
printf 'cp /big /big2\n' >cp.in
"$bin/vardo-fixture" package pkg64.pkg --title 0x0001000142454e43 \
    --content big.bin:0:0:1 >/dev/null
printf 'import pkg64.pkg\n' >import.in
fresh() { echo "rm -f \$PAIR_WORK/img && $1 create \$PAIR_WORK/img >/dev/null && sync"; }
copied='grep -q "Copied file to /big2" $PAIR_WORK/out'
imported='grep -q "Importing title -> OK" $PAIR_WORK/out'

for flags in "" "--sync"; do
    label=${flags:-default}
    "${pair[@]}" --name "cp-64MiB-${label}-vs-baseline" --bytes 67108864 \
        --a-label "vardo $flags" --a-setup "cp cp.img \$PAIR_WORK/c.img && sync" \
        --a "$bin/vardo --ticks-step 1 $flags --nand \$PAIR_WORK/c.img <cp.in >\$PAIR_WORK/out && $copied" \
        --a-flush "ordered write-backs" \
        --b-label "baseline" --b-setup "cp cp-baseline.img \$PAIR_WORK/c.img && sync" \
        --b "$baseline --ticks-step 1 --nand \$PAIR_WORK/c.img <cp.in >\$PAIR_WORK/out && $copied" \
        --b-flush "the baseline's flush at exit" --goal-max 1.1
    "${pair[@]}" --name "import-64MiB-${label}-vs-baseline" --bytes 67108864 \
        --a-label "vardo $flags" --a-setup "$(fresh "$bin/vardo-nand")" \
        --a "$bin/vardo --ticks-step 1 $flags --nand \$PAIR_WORK/img <import.in >\$PAIR_WORK/out && $imported" \
        --a-flush "ordered write-backs" \
        --b-label "baseline" --b-setup "$(fresh "$baseline_nand")" \
        --b "$baseline --ticks-step 1 --nand \$PAIR_WORK/img <import.in >\$PAIR_WORK/out && $imported" \
        --b-flush "the baseline's flush at exit" --goal-max 1.1
done

# The format's share: the same board on its own image against an image made by the
# baseline's vardo-nand, which it mounts and keeps in that older format.
"${pair[@]}" --name "cp-64MiB-own-format-vs-baseline-format" --bytes 67108864 \
    --a-label "vardo, own format" --a-setup "cp cp.img \$PAIR_WORK/c.img && sync" \
    --a "$bin/vardo --ticks-step 1 --nand \$PAIR_WORK/c.img <cp.in >\$PAIR_WORK/out && $copied" \
    --a-flush "ordered write-backs" \
    --b-label "vardo, baseline's format" --b-setup "cp cp-baseline.img \$PAIR_WORK/c.img && sync" \
    --b "$bin/vardo --ticks-step 1 --nand \$PAIR_WORK/c.img <cp.in >\$PAIR_WORK/out && $copied" \
    --b-flush "ordered write-backs"

if [[ -n $unordered ]]; then
    board="$unordered/vardo --ticks-step 1"
    for flags in "" "--sync"; do
        label=${flags:-default}
        "${pair[@]}" --name "cp-64MiB-${label}-ordered-vs-unordered" --bytes 67108864 \
            --a-label "ordered $flags" --a-setup "cp cp.img \$PAIR_WORK/c.img && sync" \
            --a "$board $flags --nand \$PAIR_WORK/c.img <cp.in >\$PAIR_WORK/out && $copied" \
            --a-flush "ordered write-backs" \
            --b-label "unordered $flags" --b-setup "cp cp.img \$PAIR_WORK/c.img && sync" \
            --b "VARDO_UNORDERED_WRITEBACK=1 $board $flags --nand \$PAIR_WORK/c.img <cp.in >\$PAIR_WORK/out && $copied" \
            --b-flush "one write-back at exit, its steps not waited for"
        "${pair[@]}" --name "import-64MiB-${label}-ordered-vs-unordered" --bytes 67108864 \
            --a-label "ordered $flags" --a-setup "$(fresh "$unordered/vardo-nand")" \
            --a "$board $flags --nand \$PAIR_WORK/img <import.in >\$PAIR_WORK/out && $imported" \
            --a-flush "ordered write-backs" \
            --b-label "unordered $flags" --b-setup "$(fresh "$unordered/vardo-nand")" \
            --b "VARDO_UNORDERED_WRITEBACK=1 $board $flags --nand \$PAIR_WORK/img <import.in >\$PAIR_WORK/out && $imported" \
            --b-flush "one write-back at exit, its steps not waited for"
    done
fi
