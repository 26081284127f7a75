#!/usr/bin/env bash
# Runs a guest that prints a line and then faults, with the console on a pipe and the
# board's standard error on the same pipe: the console output held back on the pipe
# must be out before the fault report, and the run must end with the fault status.
# Usage: fault_order.sh BOARD_COMMAND...
set -uo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
out=$(cd "$work" && "$@" --nand nand.img </dev/null 2>&1 | cat; exit "${PIPESTATUS[0]}")
status=$?
echo "$out"
[ "$status" -eq 3 ] || { echo "FAIL: status $status, expected 3"; exit 1; }
[ "$(sed -n 1p <<<"$out")" = "before the fault" ] ||
    { echo "FAIL: the console output is not first"; exit 1; }
sed -n 2p <<<"$out" | grep -q '^vardo-emu: guest fault: ' ||
    { echo "FAIL: the fault report does not follow the console output"; exit 1; }
echo "console output, then the report, as expected"
