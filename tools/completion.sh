#!/usr/bin/env bash
# Writes the bash completion of a program from its own --help, so that the completion
# offers exactly the commands and options that the program takes: for a tool with
# commands (vardo-nand, vardo-pkg) its commands and each command's options, for a board
# (vardo, vardo-emu) its options; files of the PC everywhere else, names with spaces
# whole.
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
    if [ -n "$commands" ]; then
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
    else
        echo "    words=\"$("$program" --help | options_of)\""
        echo '    if [[ $cur == -* ]]; then'
    fi
    cat <<'END'
        COMPREPLY=($(compgen -W "$words" -- "$cur"))
    else
        # Images, packages and files of the PC, one per line so that a name with
        # spaces stays whole; what was typed as "my\ f" or "my f stands for my f.
        local IFS=$'\n' typed=${cur#[\"\']}
        typed=${typed//\\ / }
        COMPREPLY=($(compgen -f -- "$typed"))
    fi
}
END
    echo "complete -o filenames -F $fn $name"
} >"$output.tmp"
mv "$output.tmp" "$output"
