#!/usr/bin/env bash
# Installs what building and running need when it is missing (not the test tools), builds the
# release preset (no tests) and runs the example program hello_master with an INI file, and the
# options given for it, against the resource manager that the file names: the one that listens
# there already, or tarn-resmgr started there for the run and stopped after it. See usage below.
set -euo pipefail

usage() {
    cat <<'EOF'
usage: tools/run.sh [--adapter name] [--eni file] [--seconds n] [--cycle-us n] [ini-file]
       tools/run.sh --help

Builds the release preset and runs examples/hello_master with the INI file: a path from the folder
you call this in; without one, examples/hello_master/hello_master.ini. The library registers its
masters with the resource manager that the file's ResourceManager.Location names (default
127.0.0.1:5200), and the file is used as it is: when nothing listens there, tarn-resmgr is
started at that address for the run and stopped after it. Its log and every other temporary file
go to a temporary folder that is removed at the end. The program runs in the folder you call this
in.

The options go to hello_master: --adapter the adapter to connect to, sim:<segment file> (the
default, examples/segments/basic.xml) or a Linux interface such as eth0, which needs CAP_NET_RAW
(run as root); --eni the ENI file to load; --seconds and --cycle-us how long cyclic operation
runs and its cycle time. Files are named from the folder you call this in, as the INI file is.

With TARN_BUILD_DIR naming a build folder that holds both programs already, nothing is installed
or built.
EOF
}

caller="$PWD"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# A relative path is the caller's, so it is made absolute before anything changes the folder.
absolute() {
    case "$1" in
    /*) echo "$1" ;;
    *) echo "$caller/$1" ;;
    esac
}

options=()
ini=""
while [ $# -gt 0 ]; do
    case "$1" in
    -h | --help)
        usage
        exit 0
        ;;
    --adapter | --eni | --seconds | --cycle-us)
        if [ $# -lt 2 ]; then
            echo "run.sh: $1 needs a value" >&2
            usage >&2
            exit 2
        fi
        value="$2"
        # An ENI file and the segment file of a simulated adapter are the caller's; a Linux
        # interface's name stays as it is.
        if [ "$1" = --eni ]; then
            value="$(absolute "$value")"
        elif [ "$1" = --adapter ] && [ "${value#sim:}" != "$value" ]; then
            value="sim:$(absolute "${value#sim:}")"
        fi
        options+=("$1" "$value")
        shift 2
        ;;
    -*)
        echo "run.sh: unknown option '$1'" >&2
        usage >&2
        exit 2
        ;;
    *)
        if [ -n "$ini" ]; then
            echo "run.sh: unexpected argument '$1'" >&2
            usage >&2
            exit 2
        fi
        ini="$1"
        shift
        ;;
    esac
done
ini="$(absolute "${ini:-$root/examples/hello_master/hello_master.ini}")"
if [ ! -e "$ini" ]; then
    echo "run.sh: cannot read $ini: no such file" >&2
    exit 1
elif [ -d "$ini" ] || [ ! -r "$ini" ]; then
    echo "run.sh: cannot read $ini: $([ -d "$ini" ] && echo "a folder" || echo "not readable")" >&2
    exit 1
fi

# "ResourceManager.Location" of the section "QORMaster"; the last line of a key counts, as for
# the library.
location="$(awk '
    /^[[:space:]]*\[/ {
        section = $0
        gsub(/^[[:space:]]*\[|\][[:space:]\r]*$/, "", section)
        next
    }
    section == "QORMaster" && index($0, "=") > 0 {
        key = substr($0, 1, index($0, "=") - 1)
        gsub(/^[[:space:]]+|[[:space:]]+$/, "", key)
        if (key == "ResourceManager.Location") {
            value = substr($0, index($0, "=") + 1)
            gsub(/^[[:space:]]+|[[:space:]\r]+$/, "", value)
            found = value
        }
    }
    END { print found }' "$ini")"
location="${location:-127.0.0.1:5200}"

build="${TARN_BUILD_DIR:-}"
if [ -z "$build" ]; then
    cd "$root"
    tools/setup.sh
    cmake --preset release
    cmake --build --preset release --target hello_master tarn-resmgr
    build="$root/build/release"
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/tarn-run.XXXXXX")"
resmgr_pid=""
cleanup() {
    if [ -n "$resmgr_pid" ]; then
        kill -TERM "$resmgr_pid" 2>/dev/null || true
        wait "$resmgr_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

host="${location%:*}"
port="${location##*:}"
if (exec 3<>"/dev/tcp/${host:-127.0.0.1}/$port") 2>/dev/null; then
    echo "run.sh: using the resource manager listening at $location"
else
    "$build/bin/tarn-resmgr" --listen "$location" >"$work/tarn-resmgr.log" 2>&1 &
    resmgr_pid=$!
    for _ in $(seq 200); do
        grep -q "listening on" "$work/tarn-resmgr.log" && break
        if ! kill -0 "$resmgr_pid" 2>/dev/null; then
            wait "$resmgr_pid" || true
            resmgr_pid=""
            echo "run.sh: tarn-resmgr did not start at $location:" >&2
            cat "$work/tarn-resmgr.log" >&2
            exit 1
        fi
        sleep 0.05
    done
    echo "run.sh: started tarn-resmgr at $location for this run"
fi

status=0
(cd "$caller" && TMPDIR="$work" "$build/examples/hello_master/hello_master" \
    ${options[@]+"${options[@]}"} "$ini") || status=$?
exit "$status"
