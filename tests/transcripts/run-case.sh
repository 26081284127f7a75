#!/usr/bin/env bash
# Runs one transcript case on one board and compares the console output byte for byte.
#
#   run-case.sh [--update] CASE_DIR BUILD_STAMP BIN_DIR -- BOARD_COMMAND...
#
# A case folder holds:
#   input     console input (bytes); missing means none
#   expected  exact console output; @BUILD_STAMP@ stands for the banner's build stamp
#   setup     optional bash script, run first in the case's fresh directory (PATH has BIN_DIR)
#   args      optional extra board options, on one line
#   allow     optional: patterns of the must-never-appear list this case may show
#   status    optional: the board's expected exit status (default 0)
# With --update (or VARDO_TRANSCRIPT_UPDATE=1) expected is rewritten from the actual
# output, for review with git diff.
set -uo pipefail

# Outputs that must never appear on stdout or stderr.
NEVER=("AddressSanitizer" "LeakSanitizer" "runtime error:" "Segmentation fault")

update=${VARDO_TRANSCRIPT_UPDATE:-0}
if [ "${1:-}" = "--update" ]; then
    update=1
    shift
fi
if [ $# -lt 5 ] || [ "$4" != "--" ]; then
    echo "usage: $0 [--update] CASE_DIR BUILD_STAMP BIN_DIR -- BOARD_COMMAND..." >&2
    exit 2
fi
case_dir=$(cd "$1" && pwd)
stamp=$2
bin_dir=$3
shift 4
board=("$@")
# the board runs in the case's own directory: a relative program path must still work
if [[ "${board[0]}" == */* && "${board[0]}" != /* ]]; then
    board[0]="$(pwd)/${board[0]}"
fi
case "$bin_dir" in /*) ;; *) bin_dir="$(pwd)/$bin_dir" ;; esac
name=$(basename "$case_dir")

work=$(mktemp -d "${TMPDIR:-/tmp}/vardo-transcript-$name.XXXXXX")
fail() {
    echo "FAIL $name: $*" >&2
    echo "  (files kept in $work)" >&2
    exit 1
}

if [ -f "$case_dir/setup" ]; then
    (cd "$work" && PATH="$bin_dir:$PATH" bash "$case_dir/setup") >"$work/setup.log" 2>&1 ||
        { cat "$work/setup.log" >&2; fail "setup failed"; }
fi

args=()
if [ -f "$case_dir/args" ]; then
    read -r -a args <"$case_dir/args"
fi
input=/dev/null
[ -f "$case_dir/input" ] && input="$case_dir/input"

# a new image starts empty; a case that wants titles plants them in its setup
(cd "$work" && exec "${board[@]}" --nand nand.img --empty "${args[@]}" <"$input" >actual 2>stderr)
status=$?

# the stamp is text such as 12/22/26 10:31:57 AM: escape it for use as a sed pattern
stamp_re=$(printf '%s' "$stamp" | sed 's/[][\.*^$|]/\\&/g')

if [ "$update" = 1 ]; then
    sed "s|$stamp_re|@BUILD_STAMP@|g" "$work/actual" >"$case_dir/expected"
    echo "updated $case_dir/expected"
fi

sed "s|@BUILD_STAMP@|$stamp|g" "$case_dir/expected" >"$work/expected" 2>/dev/null ||
    fail "no expected output (run with --update to create it)"

failed=0
for pattern in "${NEVER[@]}"; do
    if [ -f "$case_dir/allow" ] && grep -qxF -- "$pattern" "$case_dir/allow"; then
        continue
    fi
    if grep -qF -- "$pattern" "$work/actual" "$work/stderr"; then
        echo "FAIL $name: output shows '$pattern'" >&2
        failed=1
    fi
done

want_status=0
[ -f "$case_dir/status" ] && want_status=$(tr -d '[:space:]' <"$case_dir/status")
if [ "$status" != "$want_status" ]; then
    echo "FAIL $name: board exited with status $status, expected $want_status" >&2
    failed=1
fi

if ! cmp -s "$work/expected" "$work/actual"; then
    echo "FAIL $name: console output differs from expected" >&2
    cmp "$work/expected" "$work/actual" >&2
    # show control characters, so a stray CR or a missing final newline is visible
    diff -u --label expected --label actual <(cat -A "$work/expected") <(cat -A "$work/actual") >&2
    failed=1
fi

if [ "$failed" != 0 ]; then
    if [ -s "$work/stderr" ]; then
        echo "--- stderr ---" >&2
        head -c 4000 "$work/stderr" >&2
    fi
    fail "see above"
fi
rm -rf "$work"
echo "ok $name"
