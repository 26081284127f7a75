#!/usr/bin/env bash
# Runs a board in a scratch folder with no console input and checks that it ends with
# the given status and a report on standard error that names the cause and the CPU state.
# Usage: expect_fault.sh STATUS TEXT BOARD_COMMAND...
set -uo pipefail
want=$1 text=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && exec "$@" --nand nand.img </dev/null >out 2>err)
status=$?
cat "$work/err"
[ "$status" -eq "$want" ] || { echo "FAIL: status $status, expected $want"; exit 1; }
grep -qF -- "$text" "$work/err" || { echo "FAIL: no '$text' on stderr"; exit 1; }
grep -qE 'pc=0x[0-9a-f]{8} lr=0x[0-9a-f]{8} sp=0x[0-9a-f]{8}' "$work/err" ||
    { echo "FAIL: no CPU state on stderr"; exit 1; }
echo "reported as expected"
