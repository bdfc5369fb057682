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
