#!/usr/bin/env bash
# Lints the manual page with Debian's two man formatters, checks that man-db finds its NAME line
# (whatis, apropos) and that its footer names the project version. Any message fails.
# Usage: lint_manual.sh PAGE VERSION. Exit status 77 (skipped) when a formatter is missing, 1 under CI=true.
set -uo pipefail
page=$1
version=$2

. "$(dirname "$0")/require_tools.sh"
require_tools "mandoc groff-base man-db" mandoc groff lexgrog

status=0
report() {
    echo "$1"
    status=1
}
messages=$(mandoc -T lint "$page" 2>&1) || report "mandoc -T lint:"$'\n'"$messages"
messages=$(groff -man -ww -z "$page" 2>&1)
[ -z "$messages" ] || report "groff -man -ww -z:"$'\n'"$messages"
lexgrog "$page" >/dev/null || report "lexgrog finds no NAME line"
grep -qE "^\.TH PIXDIF 1 [0-9]{4}-[0-9]{2}-[0-9]{2} \"pixdif $version\" " "$page" ||
    report ".TH does not name pixdif $version"
exit "$status"
