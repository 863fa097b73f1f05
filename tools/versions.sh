#!/usr/bin/env bash
# Prints what a configured build found (cmake/versions.cmake writes it at every configure): the
# compilers, CMake, Expat, GoogleTest and Google Benchmark, each with its version, where it was
# found and the Debian packages that hold it there (for a link, also the file it leads to), so
# that a run on a new machine says what differed.
# Usage: tools/versions.sh [build folder] (default: build/dev)
set -euo pipefail
cd "$(dirname "$0")/.."
list="${1:-build/dev}/versions.txt"
if [ ! -f "$list" ]; then
    echo "versions: $list is missing: configure the build first" >&2
    exit 1
fi

# "package version" of the Debian package that holds the file, or nothing. Debian's merged /usr
# records some files under /lib rather than /usr/lib.
package_of() {
    command -v dpkg-query >/dev/null || return 0
    local owner=""
    for candidate in "$1" "${1#/usr}"; do
        owner=$(dpkg-query -S "$candidate" 2>/dev/null | head -n 1) || true
        [ -n "$owner" ] && break
    done
    [ -n "$owner" ] || return 0
    owner=${owner%%: *}
    owner=${owner%%,*}
    echo "${owner%%:*} $(dpkg-query -W -f='${Version}' "$owner" 2>/dev/null)"
}

while IFS=$'\t' read -r name version path; do
    packages=$(package_of "$path")
    real=$(readlink -f "$path" 2>/dev/null || true)
    if [ -n "$real" ] && [ "$real" != "$path" ]; then
        more=$(package_of "$real")
        if [ -n "$more" ] && [ "$more" != "$packages" ]; then
            packages="${packages:+$packages, }$more"
        fi
    fi
    echo "versions: $name $version at $path${packages:+ ($packages)}"
done <"$list"
