#!/usr/bin/env bash
# The manual pages as written by the build: each has the sections a reader looks for, the
# boards' pages the files they use and every console command the monitor's help lists.
# Usage: man_pages_test.sh MAN_DIR BIN_DIR PROGRAM...
set -euo pipefail
man_dir=$1 bin=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
complain() {
    echo "FAIL: $*"
    fail=1
}
# The monitor's help, from the native board.
printf 'help\n' | (cd "$work" && "$bin/vardo" --nand "$work/help.nand" --empty) >"$work/help.out"
sed -n '/Possible commands:/,/Enter command:/p' "$work/help.out" | sed -n 's/^    //p' >"$work/commands"
[ "$(wc -l <"$work/commands")" -ge 10 ] || complain "the board's help listed no commands"
for program in "$@"; do
    page=$man_dir/$program.1
    [ -s "$page" ] || { complain "$program.1 missing"; continue; }
    MANWIDTH=200 man -l "$page" 2>/dev/null | col -bx >"$work/$program.txt"
    for section in NAME SYNOPSIS "EXIT STATUS" EXAMPLES FILES "SEE ALSO"; do
        grep -qx "$section" "$work/$program.txt" || complain "$program.1 has no $section"
    done
    # Every status of the page a number, each with what it means.
    sed -n '/^EXIT STATUS$/,/^[A-Z]/p' "$work/$program.txt" | grep -Eq '^ +0 +[a-z]' ||
        complain "$program.1: EXIT STATUS does not say what 0 is"
    case $program in
    vardo | vardo-emu)
        grep -q '~/.vardo_history' "$work/$program.txt" || complain "$program.1: no history file"
        sed -n '/^FILES$/,/^[A-Z]/p' "$work/$program.txt" | grep -q 'vardo.nand' ||
            complain "$program.1: no default image"
        grep -qx "CONSOLE COMMANDS" "$work/$program.txt" || complain "$program.1: no console commands"
        while IFS= read -r line; do
            grep -qF -- "$line" "$work/$program.txt" || complain "$program.1 lacks '$line'"
        done <"$work/commands"
        ;;
    vardo-nand)
        grep -q 'exit\|EXIT' "$work/$program.txt"
        sed -n '/^EXIT STATUS$/,/^[A-Z]/p' "$work/$program.txt" | grep -Eq '^ +8 ' ||
            complain "vardo-nand.1: EXIT STATUS lacks check's 8"
        ;;
    esac
done
exit $fail
