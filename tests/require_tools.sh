# Sourced by the test scripts. require_tools "PACKAGES" TOOL... ends the script when a tool is not
# on PATH, and missing "PACKAGES" WHAT when something else is not there: with status 77 (ctest's
# skip) or, under CI=true, where everything must run, status 1.
missing() {
    echo "$2 is not installed (apt-get install $1)"
    [ "${CI-}" = true ] && exit 1
    exit 77
}
require_tools() {
    local packages=$1 tool
    shift
    for tool in "$@"; do
        command -v "$tool" >/dev/null || missing "$packages" "$tool"
    done
}
# make_work_folder NAME sets work to a new folder of the script's own under TMPDIR; with
# `trap 'settle_work_folder $?' EXIT` a run that passes (or is skipped) removes it, and one that
# fails keeps it and says where, so that what went wrong can still be looked at.
make_work_folder() {
    work=$(mktemp -d "${TMPDIR:-/tmp}/pixdif-$1.XXXXXX")
}
settle_work_folder() {
    if [ "$1" = 0 ] || [ "$1" = 77 ]; then
        rm -rf "$work"
    else
        echo "the files of this run are kept in $work"
    fi
}
