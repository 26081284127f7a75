#!/usr/bin/env bash
# Both boards side by side: the transcript suite, a 10,000-line script run by `source`,
# the import of a 64 MiB package, and the cost of one kernel-trap round trip on the
# target. Prints each time, and the target/native ratio.
# Usage: boards.sh BIN_DIR TARGET_ELF TRAP_LOOP_ELF TRANSCRIPT_CASES_DIR RUN_CASE BUILD_STAMP
set -euo pipefail
bin=$1 elf=$2 trap_elf=$3 cases=$4 run_case=$5 stamp=$6
native=("$bin/vardo")
target=("$bin/vardo-emu" --elf "$elf")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.6f", b - a}'; }
row() { awk -v n="$1" -v a="$2" -v b="$3" 'BEGIN {printf "%-28s %10.3f s %10.3f s %8.2fx\n", n, a, b, b / a}'; }

# Seconds for one board to run every transcript case.
suite() {
    local t0 t1
    t0=$(now)
    for c in "$cases"/*/; do
        bash "$run_case" "$c" "$stamp" "$bin" -- "$@" >/dev/null 2>&1 || true
    done
    t1=$(now)
    elapsed "$t0" "$t1"
}

# Seconds for one board to run console input $1 in folder $2 on a fresh sample image.
session() {
    local input=$1 dir=$2 t0 t1
    shift 2
    rm -f "$dir/nand.img"
    "$bin/vardo-fixture" samples "$dir/nand.img" >/dev/null
    t0=$(now)
    (cd "$dir" && "$@" --nand nand.img --ticks-step 1 <"$input" >"out.$(basename "$1")")
    t1=$(now)
    elapsed "$t0" "$t1"
}

# 10,000 script lines: navigation, listing and status commands.
mkdir -p "$work/script"
for i in $(seq 1 2500); do
    printf 'cd /title\nls\nstat /title\ncd /\n'
done >"$work/script/lines.txt"
printf 'source lines.txt\n' >"$work/script/input"

mkdir -p "$work/import"
head -c 67108864 /dev/urandom >"$work/import/content.bin"
(cd "$work/import" && "$bin/vardo-fixture" package big.pkg --title 0x0001000142454e43 \
    --content content.bin:0:0:1 >/dev/null)
printf 'import big.pkg\n' >"$work/import/input"

printf '%-28s %12s %12s %9s\n' "workload" "native" "target" "ratio"
row "transcript suite" "$(suite "${native[@]}")" "$(suite "${target[@]}")"
row "10,000-line script" "$(session "$work/script/input" "$work/script" "${native[@]}")" \
    "$(session "$work/script/input" "$work/script" "${target[@]}")"
cmp -s "$work/script/out.vardo" "$work/script/out.vardo-emu" || echo "  (script outputs differ!)"
row "import of a 64 MiB package" "$(session "$work/import/input" "$work/import" "${native[@]}")" \
    "$(session "$work/import/input" "$work/import" "${target[@]}")"
cmp -s "$work/import/out.vardo" "$work/import/out.vardo-emu" || echo "  (import outputs differ!)"

# One million TARN_GetProcessId traps in a loop on the target, less a run of a guest
# that makes none (the board's start and end).
run_guest() {
    local t0 t1
    t0=$(now)
    "$bin/vardo-emu" --elf "$1" --nand "$work/trap.img" </dev/null >/dev/null
    t1=$(now)
    elapsed "$t0" "$t1"
}
loop=$(run_guest "$trap_elf")
base=$(run_guest "$(dirname "$trap_elf")/tick_read.elf")
awk -v l="$loop" -v b="$base" \
    'BEGIN {printf "trap round trip on the target: %.0f ns (1,000,000 calls in %.3f s)\n", (l - b) * 1000, l - b}'
