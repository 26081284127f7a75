#!/usr/bin/env bash
# The native board's speed measures, each a set of paired whole-process runs made by
# pair_bench (min/median/max of the pair ratios), side by side in one run.
# Usage: measures.sh BIN_DIR [--runs N] [--baseline VARDO] [--sync file|all] [MEASURE]...
#   MEASURE: import, script, cp, growth, signatures, levelling (default: all six)
#   --sync all        the PC's side ends with `sync` of the whole machine, not of its copy
#   --baseline VARDO  an earlier build of the native board, paired with this one on the
#                     script, the 64 MiB import and the 64 MiB cp (bench/baseline.sh
#                     builds one from a commit; each side's images are made by its own
#                     vardo-nand, which lies beside it)
# The work files lie in a fresh folder under BENCH_DIR (default: the build folder), so
# that both sides of every pair read and write the same disk.
#
# The flush of each side: the board writes its image back with ordinary writes and waits
# for the disk (fdatasync) when it exits, so the PC's side of each pair is by default `cp`
# followed by `sync FILE` (an fsync of that file alone): a sync of the whole machine also
# times other programs' dirty data, which makes it the slower and noisier side on a
# shared machine.
set -euo pipefail
bin=$(cd "$1" && pwd)
shift
runs=9 baseline= sync=file measures=()
while (($#)); do
    case $1 in
    --runs) runs=$2; shift 2 ;;
    --baseline) baseline=$(realpath "$2"); shift 2 ;;
    --sync) sync=$2; shift 2 ;;
    *) measures+=("$1"); shift ;;
    esac
done
((${#measures[@]})) || measures=(import script cp growth signatures levelling)

root=${BENCH_DIR:-$bin/..}
work=$(mktemp -d "$root/bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
pair=("$bin/pair_bench" --dir "$work" --runs "$runs")
board="$bin/vardo --ticks-step 1"
results=$work/results
if [[ $sync == all ]]; then
    sync_copy() { echo "cp $1 \$PAIR_WORK/copy && sync"; }
    sync_said="sync of the whole machine"
else
    sync_copy() { echo "cp $1 \$PAIR_WORK/copy && sync \$PAIR_WORK/copy"; }
    sync_said="fsync of the copy"
fi
: >"$results"

# Runs pair_bench, shows its report and keeps its RESULT line.
measure() {
    "${pair[@]}" "$@" >"$work/report"
    cat "$work/report"
    grep '^RESULT' "$work/report" >>"$results"
}
result() { awk -v n="$1" -v f="$2" '$2 == n {for (i = 3; i < NF; i += 2) if ($i == f) print $(i + 1)}' "$results"; }

# A package of MiB bytes of content, and the content alone.
package() {
    local mib=$1
    [[ -e pkg$mib.pkg ]] && return
    head -c $((mib * 1048576)) /dev/urandom >content$mib.bin
    "$bin/vardo-fixture" package pkg$mib.pkg --title 0x0001000142454e43 \
        --content content$mib.bin:0:0:1 >/dev/null
    rm content$mib.bin
    printf 'import pkg%s.pkg\n' "$mib" >import$mib.in
}

fresh_image="rm -f \$PAIR_WORK/img && $bin/vardo-nand create \$PAIR_WORK/img >/dev/null && sync"

import_pair() {
    local mib=$1 goal=${2:-}
    local bytes=$((mib * 1048576))
    package "$mib"
    local run="$board --nand \$PAIR_WORK/img <import$mib.in >\$PAIR_WORK/out && grep -q 'Importing title -> OK' \$PAIR_WORK/out"
    measure --name "import-${mib}MiB-vs-sha1" --units "$mib" --bytes "$bytes" \
        --a-label "import" --a-setup "$fresh_image" --a "$run" \
        --a-flush "write-back of the image and fdatasync at exit" \
        --b-label "openssl sha1" --b "openssl sha1 pkg$mib.pkg >/dev/null" --b-flush "none (reads only)" \
        ${goal:+--goal-max 1.5}
    measure --name "import-${mib}MiB-vs-cp-sync" --ratio speed --bytes "$bytes" \
        --a-label "import" --a-setup "$fresh_image" --a "$run" \
        --a-flush "write-back of the image and fdatasync at exit" \
        --b-label "cp && sync" --b-setup "sync" --b "$(sync_copy pkg$mib.pkg)" \
        --b-cleanup "rm -f \$PAIR_WORK/copy" --b-flush "$sync_said" \
        --same-disk "$work/pkg$mib.pkg" --same-disk "\$PAIR_WORK/img" --same-disk "\$PAIR_WORK/copy" \
        ${goal:+--goal-min 0.6}
}

run_import() {
    import_pair 64 goal
    import_pair 95 goal
    if [[ -n $baseline ]]; then
        local old_image="rm -f \$PAIR_WORK/img && $(dirname "$baseline")/vardo-nand create \$PAIR_WORK/img >/dev/null && sync"
        measure --name "import-64MiB-vs-baseline" --ratio speed --bytes $((64 * 1048576)) \
            --a-label "this build" --a-setup "$fresh_image" \
            --a "$board --nand \$PAIR_WORK/img <import64.in >\$PAIR_WORK/out && grep -q 'Importing title -> OK' \$PAIR_WORK/out" \
            --a-flush "write-back of the image and fdatasync at exit" \
            --b-label "baseline" --b-setup "$old_image" \
            --b "$baseline --ticks-step 1 --nand \$PAIR_WORK/img <import64.in >\$PAIR_WORK/out && grep -q 'Importing title -> OK' \$PAIR_WORK/out" \
            --b-flush "write-back of the image and fdatasync at exit" --goal-min 0.95
    fi
    # What bounds the import from below: the PC's own tools doing its unavoidable work,
    # hashing the package once while writing it once to the same disk, and waiting for
    # that disk (no codes, no checksums, no file system).
    measure --name "import-64MiB-vs-sha1-beside-cp-sync" --bytes $((64 * 1048576)) \
        --a-label "import" --a-setup "$fresh_image" \
        --a "$board --nand \$PAIR_WORK/img <import64.in >\$PAIR_WORK/out && grep -q 'Importing title -> OK' \$PAIR_WORK/out" \
        --a-flush "write-back of the image and fdatasync at exit" \
        --b-label "sha1 beside cp && sync" --b-setup "sync" \
        --b "openssl sha1 pkg64.pkg >/dev/null & $(sync_copy pkg64.pkg); wait" \
        --b-cleanup "rm -f \$PAIR_WORK/copy" --b-flush "$sync_said" \
        --same-disk "$work/pkg64.pkg" --same-disk "\$PAIR_WORK/img" --same-disk "\$PAIR_WORK/copy"
    # What bounds the import against cp && sync: hashing the package once, alone.
    measure --name "sha1-95MiB-vs-cp-sync" --ratio speed --bytes $((95 * 1048576)) \
        --a-label "openssl sha1" --a "openssl sha1 pkg95.pkg >/dev/null" --a-flush "none (reads only)" \
        --b-label "cp && sync" --b-setup "sync" --b "$(sync_copy pkg95.pkg)" \
        --b-cleanup "rm -f \$PAIR_WORK/copy" --b-flush "$sync_said"
}

# What the chain of trust costs an import: the signature checks that the title service
# makes of a package (chain to the root, ticket, TMD). One check is too short to time as
# a process of its own, so the first pair times 101 checks against 1 in the same
# program (their difference is 100 checks, process start and loading cancelled out); the
# second times the board's whole import of the 64 MiB package. The share is one check's
# time over the import's median time.
run_signatures() {
    package 64
    local run="$board --nand \$PAIR_WORK/img <import64.in >\$PAIR_WORK/out && grep -q 'Importing title -> OK' \$PAIR_WORK/out"
    measure --name "signature-checks-101-vs-1" --ratio time \
        --a-label "101 checks" --a "$bin/signature_bench pkg64.pkg 101" --a-flush "none (reads only)" \
        --b-label "1 check" --b "$bin/signature_bench pkg64.pkg 1" --b-flush "none (reads only)"
    measure --name "import-64MiB-vs-one-check" --ratio time \
        --a-label "import" --a-setup "$fresh_image" --a "$run" --a-flush "write-back of the image and fdatasync at exit" \
        --b-label "1 check" --b "$bin/signature_bench pkg64.pkg 1" --b-flush "none (reads only)"
    local many one import
    many=$(result signature-checks-101-vs-1 a)
    one=$(result signature-checks-101-vs-1 b)
    import=$(result import-64MiB-vs-one-check a)
    awk -v m="$many" -v o="$one" -v i="$import" 'BEGIN {c = (m - o) / 100;
        printf "== signatures: one check %.3f ms, %.2f%% of the 64 MiB import (%.1f ms); goal <= 5%%: %s\n",
            c * 1e3, 100 * c / i, i * 1e3, (c / i <= 0.05) ? "met" : "NOT MET"}'
}

# 10,000 script lines: navigation, listing and status commands, run by `source`.
run_script() {
    for i in $(seq 1 2500); do
        printf 'cd /title\nls\nstat /title\ncd /\n'
    done >lines.txt
    printf 'source lines.txt\n' >script.in
    # Each build makes its own sample image (a missing image is created with the sample
    # titles), so that an earlier build meets the image format it knows.
    $board --nand script-a.img </dev/null >/dev/null
    local setup="cp script-a.img \$PAIR_WORK/s.img && sync"
    if [[ -n $baseline ]]; then
        "$baseline" --nand script-b.img </dev/null >/dev/null
        measure --name "script-10000-lines-vs-baseline" --ratio speed \
            --a-label "this build" --a-setup "$setup" --a "$board --nand \$PAIR_WORK/s.img <script.in >\$PAIR_WORK/out.a" \
            --a-flush "write-back of the image and fdatasync at exit" \
            --b-label "baseline" --b-setup "cp script-b.img \$PAIR_WORK/s.img && sync" \
            --b "$baseline --ticks-step 1 --nand \$PAIR_WORK/s.img <script.in >\$PAIR_WORK/out.b" \
            --b-flush "write-back of the image and fdatasync at exit" --goal-min 2
        $board --nand script-a.img <script.in >out.a 2>/dev/null || true
        "$baseline" --ticks-step 1 --nand script-b.img <script.in >out.b 2>/dev/null || true
        # The banner's build stamp differs between builds; everything else must not.
        if cmp -s <(sed 's/\[built: [^]]*\]//' out.a) <(sed 's/\[built: [^]]*\]//' out.b); then
            echo "  script output identical on both builds (build stamp aside)"
        else
            echo "  script outputs DIFFER"
        fi
    else
        echo "== script: no --baseline given (bench/baseline.sh builds one); system calls instead"
    fi
    local calls
    calls=$(cp script-a.img s.img && strace -f -c -e trace=write,read -o strace.out $board --nand s.img <script.in >/dev/null && awk '$NF == "write" {print $4}' strace.out)
    echo "  write calls of this build for the script: ${calls:-unknown}"
    if [[ -n $baseline ]]; then
        calls=$(cp script-b.img s.img && strace -f -c -e trace=write,read -o strace.out "$baseline" --ticks-step 1 --nand s.img <script.in >/dev/null && awk '$NF == "write" {print $4}' strace.out)
        echo "  write calls of the baseline for the script: ${calls:-unknown}"
    fi
}

# The monitor's cp of 64 MiB inside a fresh image against the PC's cp of the same file.
run_cp() {
    head -c 67108864 /dev/urandom >big.bin
    "$bin/vardo-nand" create cp.img >/dev/null
    "$bin/vardo-nand" put cp.img big.bin /big >/dev/null
    printf 'cp /big /big2\n' >cp.in
    measure --name "cp-64MiB-in-image-vs-cp-sync" --ratio speed --bytes 67108864 --goal-min 0.8 --goal-on min \
        --a-label "monitor cp" --a-setup "cp cp.img \$PAIR_WORK/c.img && sync" \
        --a "$board --nand \$PAIR_WORK/c.img <cp.in >\$PAIR_WORK/out && grep -q 'Copied file to /big2' \$PAIR_WORK/out" \
        --a-flush "write-back of the image and fdatasync at exit" \
        --b-label "cp && sync" --b-setup "sync" --b "$(sync_copy big.bin)" \
        --b-cleanup "rm -f \$PAIR_WORK/copy" --b-flush "$sync_said" \
        --same-disk "$work/big.bin" --same-disk "\$PAIR_WORK/c.img" --same-disk "\$PAIR_WORK/copy"
    if [[ -n $baseline ]]; then
        local old_nand
        old_nand=$(dirname "$baseline")/vardo-nand
        "$old_nand" create cp-b.img >/dev/null
        "$old_nand" put cp-b.img big.bin /big >/dev/null
        measure --name "cp-64MiB-vs-baseline" --ratio speed --bytes 67108864 --goal-min 0.95 \
            --a-label "this build" --a-setup "cp cp.img \$PAIR_WORK/c.img && sync" \
            --a "$board --nand \$PAIR_WORK/c.img <cp.in >\$PAIR_WORK/out && grep -q 'Copied file to /big2' \$PAIR_WORK/out" \
            --a-flush "write-back of the image and fdatasync at exit" \
            --b-label "baseline" --b-setup "cp cp-b.img \$PAIR_WORK/c.img && sync" \
            --b "$baseline --ticks-step 1 --nand \$PAIR_WORK/c.img <cp.in >\$PAIR_WORK/out && grep -q 'Copied file to /big2' \$PAIR_WORK/out" \
            --b-flush "write-back of the image and fdatasync at exit"
    fi
    # The bound: the pages' bytes and codes alone, no metadata, no commits.
    "$bin/copy_floor" make floor.img 64
    measure --name "cp-64MiB-floor-vs-cp-sync" --ratio speed --bytes 67108864 \
        --a-label "copy_floor" --a-setup "cp floor.img \$PAIR_WORK/f.img && sync" \
        --a "$bin/copy_floor copy \$PAIR_WORK/f.img 64" --a-flush "fdatasync at exit" \
        --b-label "cp && sync" --b-setup "sync" --b "$(sync_copy big.bin)" \
        --b-cleanup "rm -f \$PAIR_WORK/copy" --b-flush "$sync_said" \
        --same-disk "$work/big.bin" --same-disk "\$PAIR_WORK/f.img" --same-disk "\$PAIR_WORK/copy"
}

# How cost grows: each size against the board's start and exit alone on the same
# image. A run of ls repeats the command 100000/N times and one of list 10000/N times
# (N entries or titles), so that every size does the same amount of work and the work,
# not the start, dominates; the cost of one unit is (A - B) / (N * repeats), the
# command's own cost shared among its units.
growth_pair() {
    local name=$1 units=$2 img=$3 input=$4
    printf '\n' >empty.in
    measure --name "$name" --units "$units" \
        --a-label "$name" --a-setup "cp $img \$PAIR_WORK/g.img && sync" --a "$board --nand \$PAIR_WORK/g.img <$input >/dev/null" \
        --a-flush "write-back of the image and fdatasync at exit" \
        --b-label "start and exit" --b-setup "cp $img \$PAIR_WORK/g.img && sync" --b "$board --nand \$PAIR_WORK/g.img <empty.in >/dev/null" \
        --b-flush "write-back of the image and fdatasync at exit"
    echo "$name $(result "$name" a) $(result "$name" b) $5 $units" >>"$work/growth"
}

run_growth() {
    local n i repeat
    : >"$work/growth"
    for n in 10 100 1000; do
        "$bin/vardo-nand" create ls$n.img >/dev/null
        "$bin/vardo-nand" mkdir ls$n.img /d >/dev/null
        for i in $(seq 1 $n); do printf 'mkdir /d/e%s\n' "$i"; done >mk$n.in
        $board --nand ls$n.img <mk$n.in >/dev/null
        repeat=$((100000 / n))
        { printf 'cd /d\n'; for i in $(seq 1 $repeat); do printf 'ls\n'; done; } >ls$n.in
        growth_pair "ls-$n-entries" "$n" "ls$n.img" "ls$n.in" $((n * repeat))
    done
    for n in 1 10 100; do
        "$bin/vardo-nand" create list$n.img >/dev/null
        "$bin/vardo-fixture" titles list$n.img "$n" >/dev/null
        repeat=$((10000 / n))
        for i in $(seq 1 $repeat); do printf 'list\n'; done >list$n.in
        growth_pair "list-$n-titles" "$n" "list$n.img" "list$n.in" $((n * repeat))
    done
    "$bin/vardo-nand" create imp.img >/dev/null
    for n in 1 16 64 95; do
        package "$n"
        growth_pair "import-$n-MiB" "$n" imp.img "import$n.in" "$n"
    done
    echo "== growth: cost of one unit, (median A - median B) / (units x repeats), and of one command"
    awk '{printf "  %-18s %10.2f us per unit (A %.4f s, B %.4f s, %d units)\n", $1, ($2 - $3) * 1e6 / $4, $2, $3, $4}' \
        "$work/growth"
    # Each family fitted to cost of one command = fixed + per-unit x units (least
    # squares): linear growth leaves every size close to its line.
    local family
    for family in ls list import; do
        awk -v f="$family" 'index($1, f "-") == 1 {n++; x[n] = $5; y[n] = ($2 - $3) * 1e3 * $5 / $4;
                sx += x[n]; sy += y[n]; sxx += x[n] * x[n]; sxy += x[n] * y[n]}
            END {if (n < 2) exit; b = (n * sxy - sx * sy) / (n * sxx - sx * sx); a = (sy - b * sx) / n;
                printf "  %s fit: %.4f ms fixed + %.5f ms per unit\n", f, a, b;
                for (i = 1; i <= n; i++) printf "    %5d units: measured %9.4f ms, line %9.4f ms\n", x[i], y[i], a + b * x[i]}' \
            "$work/growth"
    done
}

# What cold-data levelling costs the file system's 64 MiB copy in 16 KiB requests (the
# requests the monitor's cp makes): the same copy with levelling on and off. On a fresh
# image no block is far enough behind to move, so this is the cost of looking.
run_levelling() {
    local copy="$bin/nandfs_copy_bench \$PAIR_WORK 64 64"
    measure --name "levelling-copy-64MiB-on-vs-off" --ratio time \
        --a-label "levelling on" --a "$copy on >/dev/null" --a-flush "no fsync; the image is removed" \
        --b-label "levelling off" --b "$copy off >/dev/null" --b-flush "no fsync; the image is removed" \
        --goal-max 1.05
}

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), kernel $(uname -r)," \
    "work files on $(df --output=source,fstype "$work" | tail -1 | tr -s ' ')"
for m in "${measures[@]}"; do
    case $m in
    import) run_import ;;
    script) run_script ;;
    cp) run_cp ;;
    growth) run_growth ;;
    signatures) run_signatures ;;
    levelling) run_levelling ;;
    *) echo "measures.sh: unknown measure $m" >&2; exit 2 ;;
    esac
done
echo "== summary (ratio min / median / max)"
awk '{printf "  %-34s %7.3f %7.3f %7.3f\n", $2, $4, $6, $8}' "$results"
