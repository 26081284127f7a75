#!/usr/bin/env bash
# Both boards side by side, for each CPU engine of the target board: scripts of 10,000
# and 100,000 lines run by `source`, the import of a 64 MiB package, the monitor's cp of
# a 64 MiB file inside the image, and the start-up to the first prompt (a session with
# no console input: start, banner, prompt, end). Every ratio is
# target/native from pair_bench's paired whole-process runs (min/median/max of the pair
# ratios). Then the transcript suite once per board, and the cost of one kernel-trap
# round trip on each engine.
# Usage: boards.sh BIN_DIR TARGET_ELF TRAP_LOOP_ELF TRANSCRIPT_CASES_DIR RUN_CASE BUILD_STAMP [--runs N]
# BOARDS_ENGINES (default "dynarmic unicorn") and BOARDS_MEASURES (default all of
# "script-10000 script-100000 import cp start-up output suite trap") choose what is measured.
set -euo pipefail
bin=$(cd "$1" && pwd)
elf=$(realpath "$2") trap_elf=$(realpath "$3") cases=$(realpath "$4") run_case=$(realpath "$5") stamp=$6
runs=${8:-9}
read -r -a engines <<<"${BOARDS_ENGINES:-dynarmic unicorn}"
read -r -a measures <<<"${BOARDS_MEASURES:-script-10000 script-100000 import cp start-up output suite trap}"
wanted() { [[ " ${measures[*]} " == *" $1 "* ]]; }
work=$(mktemp -d "${BENCH_DIR:-$bin/..}/bench-boards.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
pair=("$bin/pair_bench" --dir "$work" --runs "$runs")
native="$bin/vardo --ticks-step 1"
target() { echo "$bin/vardo-emu --cpu $1 --elf $elf --ticks-step 1"; }
: >results

measure() {
    "${pair[@]}" "$@" >report
    cat report
    grep '^RESULT' report >>results
}

# Script lines: navigation, listing and status commands, 10,000 and 100,000 of them.
for i in $(seq 1 2500); do
    printf 'cd /title\nls\nstat /title\ncd /\n'
done >lines.txt
for i in $(seq 1 10); do cat lines.txt; done >lines100k.txt
printf 'source lines.txt\n' >script.in
printf 'source lines100k.txt\n' >script100k.in
"$bin/vardo-fixture" samples script.img >/dev/null
: >empty.in
"$bin/vardo-nand" create empty.img >/dev/null
if wanted import; then
    head -c 67108864 /dev/urandom >content.bin
    "$bin/vardo-fixture" package big.pkg --title 0x0001000142454e43 \
        --content content.bin:0:0:1 >/dev/null
    rm content.bin
    printf 'import big.pkg\n' >import.in
fi
if wanted cp; then
    head -c 67108864 /dev/urandom >big.bin
    "$bin/vardo-nand" create cp.img >/dev/null
    "$bin/vardo-nand" put cp.img big.bin /big >/dev/null
    rm big.bin
    printf 'cp /big /big2\n' >cp.in
fi

script_setup="cp script.img \$PAIR_WORK/s.img && sync"
import_setup="cp empty.img \$PAIR_WORK/i.img && sync"
cp_setup="cp cp.img \$PAIR_WORK/c.img && sync"
flush="msync of the image at exit"
# One measure of board A against the native board on the same input: NAME GOAL SETUP
# INPUT CHECK (a grep the output must pass, or empty).
side_by_side() {
    local name=$1 goal=$2 setup=$3 input=$4 check=$5 img=$6 cpu=$7 t
    t=$(target "$cpu")
    local a="$t --nand \$PAIR_WORK/$img <$input >\$PAIR_WORK/out"
    local b="$native --nand \$PAIR_WORK/$img <$input >\$PAIR_WORK/out"
    if [ -n "$check" ]; then
        a="$a && grep -q '$check' \$PAIR_WORK/out"
        b="$b && grep -q '$check' \$PAIR_WORK/out"
    fi
    measure --name "$name-$cpu" --goal-max "$goal" \
        --a-label "target ($cpu)" --a-setup "$setup" --a "$a" --a-flush "$flush" \
        --b-label "native" --b-setup "$setup" --b "$b" --b-flush "$flush"
}
for cpu in "${engines[@]}"; do
    ! wanted script-10000 ||
        side_by_side script-10000-lines 2 "$script_setup" script.in "" s.img "$cpu"
    ! wanted script-100000 ||
        side_by_side script-100000-lines 2 "$script_setup" script100k.in "" s.img "$cpu"
    ! wanted import ||
        side_by_side import-64MiB 1.3 "$import_setup" import.in "Importing title -> OK" i.img "$cpu"
    ! wanted cp ||
        side_by_side cp-64MiB 1.2 "$cp_setup" cp.in "Copied file to /big2" c.img "$cpu"
    ! wanted start-up ||
        side_by_side start-up 5 "$script_setup" empty.in "" s.img "$cpu"
done

# The same output on every board and engine.
wanted output && "$bin/vardo" --ticks-step 1 --nand script.img <script.in >out.native 2>/dev/null || true
for cpu in "${engines[@]}"; do
    wanted output || break
    cp script.img s.img
    $(target "$cpu") --nand s.img <script.in >"out.$cpu" 2>/dev/null || true
    cmp -s out.native "out.$cpu" || echo "  (script output of $cpu differs from the native board's!)"
done

now() { date +%s.%N; }
suite() {
    local t0 t1
    t0=$(now)
    for c in "$cases"/*/; do
        bash "$run_case" "$c" "$stamp" "$bin" -- "$@" >/dev/null 2>&1 || true
    done
    t1=$(now)
    awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f", b - a}'
}
wanted suite && echo "== transcript suite (one run each, seconds)"
wanted suite && echo "  native $(suite "$bin/vardo")"
for cpu in "${engines[@]}"; do
    wanted suite || break
    echo "  target ($cpu) $(suite "$bin/vardo-emu" --cpu "$cpu" --elf "$elf")"
done

# One million TARN_GetProcessId traps in a loop, less a run of a guest that makes none.
run_guest() {
    local t0 t1
    t0=$(now)
    "$bin/vardo-emu" --cpu "$1" --elf "$2" --nand "$work/trap.img" </dev/null >/dev/null
    t1=$(now)
    awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.6f", b - a}'
}
for cpu in "${engines[@]}"; do
    wanted trap || break
    loop=$(run_guest "$cpu" "$trap_elf")
    base=$(run_guest "$cpu" "$(dirname "$trap_elf")/tick_read.elf")
    awk -v c="$cpu" -v l="$loop" -v b="$base" \
        'BEGIN {printf "trap round trip on %s: %.0f ns (1,000,000 calls in %.3f s)\n", c, (l - b) * 1000, l - b}'
done
echo "== summary: target/native (min / median / max)"
awk '{printf "  %-28s %7.3f %7.3f %7.3f\n", $2, $4, $6, $8}' results
