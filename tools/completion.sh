#!/usr/bin/env bash
# Writes the bash completion of a program with commands from its own --help, so that the
# completion offers exactly the commands and options that the program takes.
# Usage: completion.sh PROGRAM NAME OUTPUT
set -euo pipefail
program=$1 name=$2 output=$3
fn=_${name//-/_}

# The names of the options in a --help text ("-f,--force  ..." gives -f --force).
options_of() {
    sed -n '/^Options:/,/^$/p' | sed -n 's/^  \(-[^ ]*\).*/\1/p' | tr ',' '\n' | tr '\n' ' '
}
commands=$("$program" --help | sed -n '/^Subcommands:/,/^$/p' | sed -n 's/^  \([a-z][a-z0-9-]*\) .*/\1/p' |
    tr '\n' ' ')
{
    echo "# bash completion for $name, written from its --help when it was built."
    echo "$fn() {"
    echo '    local cur=${COMP_WORDS[COMP_CWORD]} command="" i words=""'
    echo '    for ((i = 1; i < COMP_CWORD; i++)); do'
    echo '        case ${COMP_WORDS[i]} in'
    echo '        -*) ;;'
    echo '        *) command=${COMP_WORDS[i]}; break ;;'
    echo '        esac'
    echo '    done'
    echo '    case $command in'
    echo "    \"\") words=\"$commands$("$program" --help | options_of)\" ;;"
    for command in $commands; do
        echo "    $command) words=\"$("$program" "$command" --help | options_of)\" ;;"
    done
    echo '    esac'
    echo '    if [[ -z $command || $cur == -* ]]; then'
    echo '        COMPREPLY=($(compgen -W "$words" -- "$cur"))'
    echo '    else'
    echo '        COMPREPLY=($(compgen -f -- "$cur"))  # images, packages and files of the PC'
    echo '    fi'
    echo '}'
    echo "complete -o filenames -F $fn $name"
} >"$output.tmp"
mv "$output.tmp" "$output"
