#!/usr/bin/env bash
# Writes the manual page of a program from its own --help: help2man for the page, with a
# section that holds the --help of each command when the program has commands (those its
# --help lists, so that a new command is in the page at once).
# The sections --help cannot give (EXIT STATUS, EXAMPLES, FILES, SEE ALSO) come from
# SECTIONS, a help2man include file; a board's page also lists the console commands, from
# the monitor's command table in COMMANDS (the lines its help command prints).
# Usage: man-page.sh PROGRAM OUTPUT DESCRIPTION VERSION [SECTIONS [COMMANDS]]
set -euo pipefail
program=$1 output=$2 description=$3 version=$4 sections=${5:-} commands=${6:-}
include=$(mktemp)
trap 'rm -f "$include"' EXIT
if [ -n "$commands" ]; then
    {
        echo "[CONSOLE COMMANDS]"
        echo "The monitor reads one command a line from its console (standard input); its"
        echo ".B help"
        echo "prints this list."
        echo ".PP"
        echo ".nf"
        sed -n 's/^    {"[a-z0-9]*", [A-Za-z0-9_]*, "\(.*\)", .*},$/\1/p' "$commands" |
            sed -e 's/\\/\\e/g' -e 's/-/\\-/g'
        echo ".fi"
    } >>"$include"
    grep -q '^help ' "$include" || {
        echo "man-page.sh: no console commands found in $commands" >&2
        exit 1
    }
fi
if [ -n "$sections" ]; then
    cat "$sections" >>"$include"
fi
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
    } >>"$include"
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
