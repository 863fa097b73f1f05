#!/usr/bin/env bash
# Installs what building and running need when it is missing (not the test tools), builds the
# example with the release preset (no tests) and runs it: it starts the resource manager
# in-process, creates a master from examples/hello_master/hello_master.ini, prints what the master
# reports and frees it. Arguments go to the program (an INI file of your own, for instance).
# Usage: tools/run.sh [ini-file]
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
cmake --preset release
cmake --build --preset release --target hello_master
exec build/release/examples/hello_master/hello_master "$@"
