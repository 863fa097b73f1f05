#!/usr/bin/env bash
# Installs, non-interactively and only when missing, the Debian packages that building and running
# need, or with "test" also those that the tests need: GoogleTest, Google Benchmark, tshark and
# iproute2 for the capture and network-namespace tests, pkg-config for the install check and clang
# for the clang build, ccache so that CI's builds reuse what earlier builds of the same sources
# compiled.
# Usage: tools/setup.sh [run|test]
set -euo pipefail

run_packages=(cmake ninja-build g++ gcc libexpat1-dev)
test_packages=(libgtest-dev libgmock-dev libbenchmark-dev iproute2 tshark pkgconf clang ccache)

case "${1:-run}" in
    run) packages=("${run_packages[@]}") ;;
    test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
    *) echo "usage: tools/setup.sh [run|test]" >&2; exit 2 ;;
esac

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
# tshark asks whether non-root users may capture; the answer is no.
echo "wireshark-common wireshark-common/install-setuid boolean false" | $sudo debconf-set-selections
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
