#!/usr/bin/env bash
# Installs the Debian or Ubuntu packages that a step of this project needs, with apt-get, through
# sudo when not run as root. Packages already installed are not asked for again, so a prepared
# machine needs neither root nor sudo.
#
#   tools/install_packages.sh build     the compiler, CMake and the decoding libraries, to build the tool
#   tools/install_packages.sh test      and GoogleTest and the tools the test suite runs
#   tools/install_packages.sh ci        and what CI adds: clang for fuzzing, clang-format and git for
#                                       the formatting check, a one-node Slurm
#   tools/install_packages.sh --list STEP    prints the packages of a step on one line
set -euo pipefail

build=(cmake g++ make zlib1g-dev libdeflate-dev libzstd-dev)
test=("${build[@]}" libgtest-dev libtiff-tools mandoc groff-base man-db file dpkg-dev parallel
      python3-numpy python3-tifffile python3-pil libvips-tools imagemagick gdal-bin python3-gdal imagej
      default-jdk-headless)
ci=("${test[@]}" clang libclang-rt-14-dev clang-format git munge slurmctld slurmd slurm-client)

me=${0##*/}
usage() {
    echo "usage : $me [--list] build|test|ci" >&2
    exit 2
}
list=false
if [ "${1-}" = --list ]; then
    list=true
    shift
fi
[ $# = 1 ] || usage
case $1 in
build) packages=("${build[@]}") ;;
test) packages=("${test[@]}") ;;
ci) packages=("${ci[@]}") ;;
*) usage ;;
esac
if $list; then
    echo "${packages[*]}"
    exit 0
fi

missing=()
for package in "${packages[@]}"; do
    status=$(dpkg-query -W -f '${Status}' "$package" 2>/dev/null) || status=
    [ "$status" = "install ok installed" ] || missing+=("$package")
done
[ ${#missing[@]} = 0 ] && exit 0

if ! command -v apt-get >/dev/null; then
    echo "$me: no apt-get on this system; install these packages (Debian's names) with its package manager: ${missing[*]}" >&2
    exit 1
fi
as_root=(env DEBIAN_FRONTEND=noninteractive)
if [ "$(id -u)" != 0 ]; then
    if ! command -v sudo >/dev/null; then
        echo "$me: not root and no sudo; as root, run: apt-get install ${missing[*]}" >&2
        exit 1
    fi
    as_root=(sudo "${as_root[@]}")
fi
echo "$me: installing ${missing[*]}" >&2
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
