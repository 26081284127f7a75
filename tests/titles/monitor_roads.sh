#!/usr/bin/env bash
# The monitor's title commands on images planted by vardo-fixture: each road must print
# its telling line. (Exact console transcripts live in tests/transcripts; this checks
# that the service and the fixture states give the monitor what its roads need.)
#
#   monitor_roads.sh BIN_DIR
set -uo pipefail
bin=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vardo-title-roads.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
failed=0

# road NAME SETUP INPUT LINE...: runs the monitor on a fresh image after SETUP (bash),
# feeds INPUT, and wants every LINE (fixed text) in the output.
road() {
    local name=$1 setup=$2 input=$3
    shift 3
    rm -f n.img
    if ! (PATH="$bin:$PATH" bash -c "$setup") >setup.log 2>&1; then
        echo "FAIL $name: setup failed"
        cat setup.log
        failed=1
        return
    fi
    printf '%b' "$input" | "$bin/vardo" --nand n.img >out 2>err
    for line in "$@"; do
        if ! grep -qF -- "$line" out; then
            echo "FAIL $name: no line '$line'"
            sed 's/^/  | /' out | head -60
            failed=1
            return
        fi
    done
    echo "ok $name"
}

T=0x0001000100000777
vardo-fixture() { "$bin/vardo-fixture" "$@"; }

road "samples and imports" "vardo-fixture sample-packages pk" \
    'list\nimport pk/app2.pkg\nimport pk/boot.pkg\nlist\nview 0\n' \
    "Number of titles on NAND: 3" "   2: 0x0000000100000002 - Lobby" \
    "  Importing boot2..." "Number of titles: 4" "Title Version:	0x0004"
road "no TMD" "vardo-fixture install n.img --title $T --no-tmd" 'list\nview 0\n' \
    "Failed to get TMD view size - non-existent, rc=-106" "  ----- Ticket View ----"
road "no contents" "vardo-fixture install n.img --title $T --drop-contents" 'list\nview 0\n' \
    "  ----- Ticket View ----"
road "content missing" "vardo-fixture install n.img --title $T --contents 3 --tmd-count-mismatch" \
    'list\nview 0\n' "Number of contents are different: OnCard=2 Tmd=3"
road "no ticket" "vardo-fixture install n.img --title $T --tickets 0" 'list\nview 0\n' \
    "Error: Title (0x0001000100000777) has no ticket"
road "twelve tickets" "vardo-fixture install n.img --title $T --tickets 12" 'list\nview 0\n' \
    "Number of tickets (12) is greater than max (10) allowed" "Can only retrieve max (10) tickets"
road "ticket file missing" "vardo-fixture install n.img --title $T --no-ticket-file" \
    'list\ndel 0 -f\n' "Failed to get Ticket view size, rc=-106" \
    "Deleting title ID (0x0001000100000777) -> OK"
road "other title in the TMD" "vardo-fixture install n.img --title $T --tmd-title 0x1" \
    'list\nview 0\n' "Error: titleIds do not match!"
road "size above 32 bits" "vardo-fixture install n.img --title $T --size-field 0x123456789" \
    'list\nview 0\n' "Size: 0x123456789"
road "system title, three tickets" \
    "vardo-fixture install n.img --title 0x0000000100000002 --tickets 3" \
    'list\ndel 0 -f\ncd /ticket\nls\n' "Copied ticket 7a11000100000004" \
    "Deleting title ID (0x0000000100000002) -> OK" "List of files/directories under /ticket:"
road "ragged ticket file" \
    "vardo-fixture install n.img --title 0x0000000100000002 && vardo-fixture ticketfile n.img --title 0x0000000100000002 --bytes 1000" \
    'list\nview 0\n' "Ticket ID:		0x7a110001"
road "300 titles" "vardo-fixture titles n.img 300 --bare" 'list\n' \
    "Number of titles: 300" "Can only retrieve up to 256 titles" " 255: 0x00010001000010ff"
road "delete then import again" "vardo-fixture sample-packages pk" \
    'list\ndel 0 -f\nimport pk/app.pkg\nlist\n' \
    "Deleting title ID (0x0001000156415244) -> OK" "  Importing title -> OK" "Number of titles: 3"
exit $failed
