#!/usr/bin/env bash
# The debugger stub with gdb as the client: the board waits for the debugger, gdb loads
# the monitor's symbols, breaks at parseCommand, continues, prints the global cur,
# steps, reads a register and detaches; the console session then goes on and must end
# with the same output as a session without a debugger.
# Usage: gdb_session.sh VARDO_EMU MONITOR_ELF GDB ENGINE
set -uo pipefail
emu=$1 elf=$2 gdb=$3 cpu=$4
work=$(mktemp -d)
board_pid=
cleanup() {
    [ -n "$board_pid" ] && kill "$board_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
printf 'ls\ncd /title\nls\nhelp\n' >input

"$emu" --cpu "$cpu" --elf "$elf" --nand plain.img <input >plain.out 2>plain.err ||
    { echo "FAIL: the session without a debugger failed"; cat plain.err; exit 1; }

# A free loopback port: try a few at random.
for attempt in 1 2 3 4 5; do
    port=$((20000 + (RANDOM % 40000)))
    rm -f err
    "$emu" --cpu "$cpu" --elf "$elf" --nand debug.img --gdb "$port" --gdb-wait <input >out 2>err &
    board_pid=$!
    for _ in $(seq 1 100); do
        grep -q "waiting for the debugger" err 2>/dev/null && break
        kill -0 "$board_pid" 2>/dev/null || break
        sleep 0.05
    done
    grep -q "waiting for the debugger" err && break
    wait "$board_pid" 2>/dev/null
    board_pid=
done
[ -n "$board_pid" ] || { echo "FAIL: the board did not wait for a debugger"; cat err; exit 1; }

timeout 60 "$gdb" -batch -nx \
    -ex "set pagination off" -ex "set confirm off" \
    -ex "file $elf" \
    -ex "target remote 127.0.0.1:$port" \
    -ex "break parseCommand" \
    -ex "continue" \
    -ex "print cur" \
    -ex "step" \
    -ex "info registers pc" \
    -ex "detach" >gdb.out 2>&1
gdb_status=$?
wait "$board_pid"
status=$?
board_pid=
cat gdb.out
fail() {
    echo "FAIL: $1"
    echo "--- board's standard error"
    cat err
    exit 1
}
[ "$gdb_status" -eq 0 ] || fail "gdb ended with status $gdb_status"
grep -q "Breakpoint 1, parseCommand" gdb.out || fail "gdb did not stop at parseCommand"
grep -q '^\$1 = "/"' gdb.out || fail "gdb did not print cur as \"/\""
grep -qE '^6[0-9][[:space:]]' gdb.out || fail "the step did not reach the next line of parseCommand"
grep -qE '^pc +0x[0-9a-f]+ +0x[0-9a-f]+ <parseCommand' gdb.out ||
    fail "the pc read after the step is not inside parseCommand"
grep -q "detached" gdb.out || fail "gdb did not detach"
[ "$status" -eq 0 ] || fail "the board ended with status $status"
cmp -s plain.out out || { diff plain.out out | head; fail "the console output differs from a session without a debugger"; }
grep -q "List of files/directories under /title" out || fail "the session did not run its commands"
echo "debugger session on $cpu as expected"
