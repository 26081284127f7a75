#!/usr/bin/env bash
# The monitor's cp of a 64 MiB file in the NAND image against the PC's cp of the same
# file, side by side (run with: cmake --build build --target bench-cp).
# Usage: monitor_cp.sh BIN_DIR [MiB] [ROUNDS]
set -euo pipefail
bin=$1 mib=${2:-64} rounds=${3:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

head -c $((mib * 1048576)) /dev/urandom >"$work/big.bin"
"$bin/vardo-nand" create "$work/nand.img"
"$bin/vardo-nand" put "$work/nand.img" "$work/big.bin" /big
"$bin/monitor_cp_bench" "$work/nand.img" "$work/big.bin" "$rounds"
