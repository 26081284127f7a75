#!/usr/bin/env bash
# Writes the manual page of a program from its own --help: help2man for the page, with a
# section that holds the --help of each command when the program has commands (those its
# --help lists, so that a new command is in the page at once).
# Usage: man-page.sh PROGRAM OUTPUT DESCRIPTION VERSION
set -euo pipefail
program=$1 output=$2 description=$3 version=$4
include=$(mktemp)
trap 'rm -f "$include"' EXIT
set -- $("$program" --help | sed -n '/^Subcommands:/,/^$/p' |
    sed -n 's/^  \([a-z][a-z0-9-]*\) .*/\1/p')
if [ $# -gt 0 ]; then
    {
        echo "[COMMANDS]"
        for command in "$@"; do
            echo ".SS $command"
            echo ".nf"
            # Lines that begin with a dot or a quote would read as requests to the formatter.
            "$program" "$command" --help | sed -e 's/\\/\\e/g' -e 's/^\([.'\'']\)/\\\&\1/'
            echo ".fi"
        done
    } >"$include"
fi
# A --help that is a bare block of command forms ("usage:" and the forms) is no text
# help2man can parse: the page shows the forms as they are, as its synopsis.
if "$program" --help | head -n 1 | grep -qx 'usage:'; then
    {
        echo "[SYNOPSIS]"
        echo ".nf"
        "$program" --help | tail -n +2 | sed -e 's/\\/\\e/g' -e 's/^\([.'\'']\)/\\\&\1/'
        echo ".fi"
        echo "[=DESCRIPTION]"
        echo "$(basename "$program"): $description; each command with its options as above."
    } >>"$include"
fi
extra=()
if [ -s "$include" ]; then
    extra=(--include="$include")
fi
help2man --no-info --no-discard-stderr --name="$description" --version-string="$version" \
    "${extra[@]}" --output="$output.tmp" "$program"
mv "$output.tmp" "$output"
