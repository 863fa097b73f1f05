#!/usr/bin/env bash
# Builds the dev preset and runs the example program: it starts the resource manager in-process,
# creates a master from examples/hello_master/hello_master.ini, prints what the master reports
# and frees it. Arguments go to the program (an INI file of your own, for instance).
# Usage: tools/run.sh [ini-file]
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
cmake --preset dev
cmake --build --preset dev --target hello_master
exec build/dev/examples/hello_master/hello_master "$@"
