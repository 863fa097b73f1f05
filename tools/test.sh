#!/usr/bin/env bash
# Installs what the tests need when it is missing, builds the project and runs its tests with one
# preset (default: dev). After the configure it prints the versions of what the build found
# (tools/versions.sh).
# Usage: tools/test.sh [preset] [extra ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-dev}"
shift || true
tools/setup.sh test
cmake --preset "$preset"
tools/versions.sh "build/$preset"
cmake --build --preset "$preset"
ctest --preset "$preset" "$@"
