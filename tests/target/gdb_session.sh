#!/usr/bin/env bash
# The debugger stub with gdb as the client, one scenario per run. The board waits for
# the debugger, gdb loads the monitor's symbols and drives the guest; after the detach
# the console session goes on and must end with the same output as a session without a
# debugger. Every wait is bounded and every process started here is ended here.
# Usage: gdb_session.sh VARDO_EMU MONITOR_ELF GDB ENGINE SCENARIO NM
#   session     break at parseCommand, print cur, step, read pc, detach
#   kernel_call stepi over a kernel call's trap word; a breakpoint behind a trap word;
#               next over calls that make kernel calls
#   semihost    stepi over a semihosting request; a breakpoint behind one
#   watch       watch, rwatch, awatch on cur, and a software watchpoint on it
#   reattach    detach, then a second debugger on the same port
set -uo pipefail
emu=$1 elf=$2 gdb=$3 cpu=$4 scenario=$5 nm=$6
work=$(mktemp -d)
board_pid=
gdb_pid=
cleanup() {
    [ -n "$gdb_pid" ] && kill "$gdb_pid" 2>/dev/null
    [ -n "$board_pid" ] && kill "$board_pid" 2>/dev/null
    exec 3>&- 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
fail() {
    echo "FAIL: $1"
    echo "--- gdb's output"
    cat gdb*.out 2>/dev/null
    echo "--- board's standard error"
    cat err 2>/dev/null
    exit 1
}
expect() { # PATTERN WHAT [FILE]: an extended regular expression gdb's output must hold
    grep -qE -- "$1" "${3:-gdb.out}" || fail "$2"
}
# A symbol's address plus an offset, as gdb prints a pc: 0x and eight digits.
address() { # SYMBOL OFFSET
    local at
    at=$("$nm" "$elf" | awk -v s="$1" '$3 == s {print $1}')
    [ -n "$at" ] || fail "no $1 in the monitor"
    printf '0x%08x' $((0x$at + $2))
}

case $scenario in
    watch) printf 'cd /title\nls\ncd /\nls\nhelp\n' >input ;;
    *) printf 'ls\ncd /title\nls\nhelp\n' >input ;;
esac
timeout 60 "$emu" --cpu "$cpu" --elf "$elf" --nand plain.img <input >plain.out 2>plain.err ||
    { echo "FAIL: the session without a debugger failed"; cat plain.err; exit 1; }

# The board's console input: the file, or (to re-attach while the guest runs) a pipe
# this script feeds line by line.
if [ "$scenario" = reattach ]; then
    mkfifo console
    board_input=console
else
    board_input=input
fi

# A free loopback port: try a few at random.
for attempt in 1 2 3 4 5; do
    port=$((20000 + (RANDOM % 40000)))
    rm -f err
    timeout 120 "$emu" --cpu "$cpu" --elf "$elf" --nand debug.img --gdb "$port" --gdb-wait \
        <"$board_input" >out 2>err &
    board_pid=$!
    [ "$scenario" = reattach ] && exec 3>console
    for _ in $(seq 1 100); do
        grep -q "waiting for the debugger" err 2>/dev/null && break
        kill -0 "$board_pid" 2>/dev/null || break
        sleep 0.05
    done
    grep -q "waiting for the debugger" err && break
    exec 3>&- 2>/dev/null
    wait "$board_pid" 2>/dev/null
    board_pid=
done
[ -n "$board_pid" ] || { echo "FAIL: the board did not wait for a debugger"; cat err; exit 1; }

# gdb in batch mode with the commands given; its status in gdb_status.
run_gdb() { # OUTPUT COMMAND...
    local out=$1
    shift
    local args=(-batch -nx -ex "set pagination off" -ex "set confirm off" -ex "file $elf"
        -ex "set remotetimeout 20" -ex "target remote 127.0.0.1:$port")
    for c in "$@"; do
        args+=(-ex "$c")
    done
    timeout 60 "$gdb" "${args[@]}" >"$out" 2>&1 &
    gdb_pid=$!
}
wait_gdb() {
    wait "$gdb_pid"
    gdb_status=$?
    gdb_pid=
}

case $scenario in
    session)
        run_gdb gdb.out "break parseCommand" "continue" "print cur" "step" "info registers pc" \
            "detach"
        wait_gdb
        ;;
    kernel_call)
        # The trap word of a kernel call is one instruction: stepi stops behind it, and
        # a run that serves the trap stops at a breakpoint on the instruction after it.
        run_gdb gdb.out "break *TARN_Ioctlv+4" "break TARN_SetThreadPriority" "continue" \
            "stepi" 'printf "after the trap: 0x%08x\n", (unsigned) $pc' "stepi" \
            'printf "returned: 0x%08x\n", (unsigned) $pc' "continue" \
            'printf "behind the trap: 0x%08x\n", (unsigned) $pc' "delete" \
            "break cd" "continue" "next" "next" "next" "next" "next" "delete" "detach"
        wait_gdb
        expect "Breakpoint 2, $(address TARN_SetThreadPriority 0) in TARN_SetThreadPriority" \
            "gdb did not stop at TARN_SetThreadPriority"
        expect "^after the trap: $(address TARN_SetThreadPriority 4)\$" \
            "stepi over the trap word did not stop on the next instruction"
        # bx lr: back in the caller, behind its call.
        expect "^returned: $(address _start 36)\$" "the second stepi did not return to the caller"
        expect "Breakpoint 1, $(address TARN_Ioctlv 4) in TARN_Ioctlv" \
            "the breakpoint behind a kernel call's trap word was not hit"
        expect "^behind the trap: $(address TARN_Ioctlv 4)\$" \
            "the pc at the breakpoint behind the trap word is not its address"
        # next over a line whose calls make kernel calls and requests: cd's check of
        # the folder, then the copy into cur.
        expect '^[0-9]+[[:space:]]+if \(!resolveName\(name, path\) \|\| ISFS_ReadDir' "next did not reach cd's check"
        expect '^[0-9]+[[:space:]]+strncpy\(cur, path' "next did not step over the folder's check"
        ;;
    semihost)
        # The semihosting request (a Thumb SVC) is one instruction too.
        run_gdb gdb.out "break vioRequest" "continue" "stepi" \
            'printf "after the request: 0x%08x\n", (unsigned) $pc' "delete" "break *vioRequest+2" \
            "continue" 'printf "behind the request: 0x%08x\n", (unsigned) $pc' "delete" "detach"
        wait_gdb
        expect "Breakpoint 1, $(address vioRequest 0) in vioRequest" "gdb did not stop at vioRequest"
        expect "^after the request: $(address vioRequest 2)\$" \
            "stepi over the SVC did not stop on the next instruction"
        expect "Breakpoint 2, $(address vioRequest 2) in vioRequest" \
            "the breakpoint behind a semihosting request was not hit"
        expect "^behind the request: $(address vioRequest 2)\$" \
            "the pc at the breakpoint behind the request is not its address"
        ;;
    watch)
        run_gdb gdb.out "watch cur" "continue" "bt 2" "delete" \
            "rwatch cur" "continue" "delete" \
            "awatch cur" "continue" "delete" \
            "break fsnav.cpp:72" "continue" "delete" "set can-use-hw-watchpoints 0" "watch cur" \
            "continue" "delete" "detach"
        wait_gdb
        # The write of "cd /title": the first byte that changes is cur[1].
        expect '^Hardware watchpoint 1: cur' "the watchpoint on cur was not set"
        expect '^Old value = "/",' "the write watchpoint did not show cur's old value"
        expect '^New value = "/t",' "the write watchpoint did not stop at the write of cur[1]"
        expect '^#1 +0x[0-9a-f]+ in cd ' "the write watchpoint did not stop inside cd's copy"
        # cd prints the new directory: the next read of cur.
        expect '^Hardware read watchpoint 2: cur' "the read watchpoint did not stop"
        expect '^Value = "/title",' "the read watchpoint did not show cur"
        expect '^Hardware access \(read/write\) watchpoint 3: cur' "the access watchpoint did not stop"
        # Stepped by gdb itself: "cd /" puts a NUL at cur[1].
        expect '^Watchpoint 5: cur' "the software watchpoint did not stop"
        expect '^Old value = "/title",' "the software watchpoint did not show cur's old value"
        expect '^New value = "/\\000itle",' "the software watchpoint did not stop at the write"
        ;;
    reattach)
        # The first debugger detaches at once; the guest runs on to its prompt. The
        # second connects while the guest waits there, and is served once the line is in.
        run_gdb gdb1.out "break parseCommand" "continue" "print cur" "detach"
        printf 'ls\n' >&3
        wait_gdb
        cp gdb1.out gdb.out
        grep -q "Breakpoint 1, parseCommand" gdb1.out || fail "the first debugger did not stop"
        grep -q "detached" gdb1.out || fail "the first debugger did not detach"
        # The first session's breakpoint is gone: the next command runs without a stop.
        run_gdb gdb2.out "break parseCommand" "continue" "print cur" "delete" "detach"
        # The line goes in once the board has the connection: its stop comes after it.
        connected=
        for _ in $(seq 1 200); do
            if awk -v p=":$(printf '%04X' "$port")" '$2 ~ p"$" && $4 == "01" {f=1} END {exit !f}' \
                /proc/net/tcp; then
                connected=1
                break
            fi
            sleep 0.05
        done
        [ -n "$connected" ] || fail "the second debugger did not connect"
        sleep 0.3
        printf 'cd /title\n' >&3
        wait_gdb
        cat gdb2.out >>gdb.out
        grep -q "Breakpoint 1, parseCommand" gdb2.out || fail "the second debugger was not served"
        grep -q '^\$1 = "/",' gdb2.out || fail "the second debugger did not read cur"
        printf 'ls\nhelp\n' >&3
        exec 3>&-
        ;;
esac

wait "$board_pid"
status=$?
board_pid=
cat gdb.out
[ "$gdb_status" -eq 0 ] || fail "gdb ended with status $gdb_status"
# A reply gdb could not take (a wrong checksum, no reply in time) shows as this.
grep -q "Ignoring packet error" gdb.out && fail "gdb met a damaged or missing reply"
grep -q "detached" gdb.out || fail "gdb did not detach"
if [ "$scenario" = session ]; then
    expect "Breakpoint 1, parseCommand" "gdb did not stop at parseCommand"
    expect '^\$1 = "/"' "gdb did not print cur as \"/\""
    expect '^6[0-9][[:space:]]' "the step did not reach the next line of parseCommand"
    expect '^pc +0x[0-9a-f]+ +0x[0-9a-f]+ <parseCommand' \
        "the pc read after the step is not inside parseCommand"
fi
[ "$status" -eq 0 ] || fail "the board ended with status $status"
cmp -s plain.out out || { diff plain.out out | head; fail "the console output differs from a session without a debugger"; }
grep -q "List of files/directories under /title" out || fail "the session did not run its commands"
echo "debugger $scenario on $cpu as expected"
