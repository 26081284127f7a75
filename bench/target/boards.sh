#!/usr/bin/env bash
# Both boards side by side, for each CPU engine of the target board: a 10,000-line
# script run by `source`, the import of a 64 MiB package, and the start-up to the first
# prompt (a session with no console input: start, banner, prompt, end). Every ratio is
# target/native from pair_bench's paired whole-process runs (min/median/max of the pair
# ratios). Then the transcript suite once per board, and the cost of one kernel-trap
# round trip on each engine.
# Usage: boards.sh BIN_DIR TARGET_ELF TRAP_LOOP_ELF TRANSCRIPT_CASES_DIR RUN_CASE BUILD_STAMP [--runs N]
set -euo pipefail
bin=$(cd "$1" && pwd)
elf=$(realpath "$2") trap_elf=$(realpath "$3") cases=$(realpath "$4") run_case=$(realpath "$5") stamp=$6
runs=${8:-9}
engines=(dynarmic unicorn)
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

# 10,000 script lines: navigation, listing and status commands.
for i in $(seq 1 2500); do
    printf 'cd /title\nls\nstat /title\ncd /\n'
done >lines.txt
printf 'source lines.txt\n' >script.in
"$bin/vardo-fixture" samples script.img >/dev/null
head -c 67108864 /dev/urandom >content.bin
"$bin/vardo-fixture" package big.pkg --title 0x0001000142454e43 \
    --content content.bin:0:0:1 >/dev/null
rm content.bin
printf 'import big.pkg\n' >import.in
: >empty.in
"$bin/vardo-nand" create empty.img >/dev/null

script_setup="cp script.img \$PAIR_WORK/s.img && sync"
import_setup="cp empty.img \$PAIR_WORK/i.img && sync"
for cpu in "${engines[@]}"; do
    t=$(target "$cpu")
    measure --name "script-10000-lines-$cpu" --goal-max 2 \
        --a-label "target ($cpu)" --a-setup "$script_setup" \
        --a "$t --nand \$PAIR_WORK/s.img <script.in >\$PAIR_WORK/out" \
        --a-flush "msync of the image at exit" \
        --b-label "native" --b-setup "$script_setup" \
        --b "$native --nand \$PAIR_WORK/s.img <script.in >\$PAIR_WORK/out" \
        --b-flush "msync of the image at exit"
    measure --name "import-64MiB-$cpu" --goal-max 1.5 \
        --a-label "target ($cpu)" --a-setup "$import_setup" \
        --a "$t --nand \$PAIR_WORK/i.img <import.in >\$PAIR_WORK/out && grep -q 'Importing title -> OK' \$PAIR_WORK/out" \
        --a-flush "msync of the image at exit" \
        --b-label "native" --b-setup "$import_setup" \
        --b "$native --nand \$PAIR_WORK/i.img <import.in >\$PAIR_WORK/out && grep -q 'Importing title -> OK' \$PAIR_WORK/out" \
        --b-flush "msync of the image at exit"
    measure --name "start-up-$cpu" --goal-max 2 \
        --a-label "target ($cpu)" --a-setup "$script_setup" \
        --a "$t --nand \$PAIR_WORK/s.img <empty.in >\$PAIR_WORK/out" \
        --a-flush "msync of the image at exit" \
        --b-label "native" --b-setup "$script_setup" \
        --b "$native --nand \$PAIR_WORK/s.img <empty.in >\$PAIR_WORK/out" \
        --b-flush "msync of the image at exit"
done

# The same output on every board and engine.
"$bin/vardo" --ticks-step 1 --nand script.img <script.in >out.native 2>/dev/null || true
for cpu in "${engines[@]}"; do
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
echo "== transcript suite (one run each, seconds)"
echo "  native $(suite "$bin/vardo")"
for cpu in "${engines[@]}"; do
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
    loop=$(run_guest "$cpu" "$trap_elf")
    base=$(run_guest "$cpu" "$(dirname "$trap_elf")/tick_read.elf")
    awk -v c="$cpu" -v l="$loop" -v b="$base" \
        'BEGIN {printf "trap round trip on %s: %.0f ns (1,000,000 calls in %.3f s)\n", c, (l - b) * 1000, l - b}'
done
echo "== summary: target/native (min / median / max)"
awk '{printf "  %-28s %7.3f %7.3f %7.3f\n", $2, $4, $6, $8}' results
