#!/usr/bin/env bash
# Latency of one command-line run as a whole process: `InkvaultApp --inkvault-cli paths get` and
# `logs recent` (over a runtime log of ENTRIES entries, 10,000 by default) beside `sqlite3` opening the
# same metadata database for a one-row query, measured with hyperfine in the same run. Aim: each
# command within 3x of sqlite3's time. hyperfine and sqlite3 are installed when missing.
#   bench/cli_latency.sh [RUNS]     (default 60 runs per command after 5 warm-up runs)
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-60}
entries=${ENTRIES:-10000}

./scripts/setup
install_missing() {
    local missing=()
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local run_as_root=()
    if [ "$(id -u)" -ne 0 ]; then
        run_as_root=(sudo)
    fi
    export DEBIAN_FRONTEND=noninteractive
    "${run_as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
        { "${run_as_root[@]}" apt-get update -qq &&
            "${run_as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; }
}
install_missing hyperfine sqlite3

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DINKVAULT_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j"$(nproc)" --target InkvaultAppBundle >/dev/null
app=$PWD/build/release/InkvaultApp.app/Contents/MacOS/InkvaultApp

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
export INKVAULT_STORAGE_ROOT=$work/root INKVAULT_USE_MANAGED_HELPER=0
mkdir -p "$HOME"

# The first run creates the storage root and the database; then a runtime log of realistic size.
"$app" --inkvault-cli paths get >/dev/null
log=$INKVAULT_STORAGE_ROOT/Logs/runtime.log
awk -v n="$entries" 'BEGIN {
    for (i = 0; i < n; i++) {
        printf "[2026-01-01T10:%02d:%02dZ] [InkvaultMonitor] [INFO] [ingest] Ingested staged candidate %d.\n", (i / 60) % 60, i % 60, i
        if (i % 4 == 0) printf "  path=/home/user/Documents/WordAutorecovery/Document%d.asd size=%d\n", i, 32768 + i
    }
}' >>"$log"
database=$INKVAULT_STORAGE_ROOT/Metadata/inkvault.sqlite

csv=$work/results.csv
hyperfine --warmup 5 --runs "$runs" --style basic --export-csv "$csv" \
    -n "sqlite3 one-row query" "sqlite3 '$database' 'SELECT aggregate_status FROM service_state WHERE id = 1;'" \
    -n "paths get" "'$app' --inkvault-cli paths get" \
    -n "logs recent" "'$app' --inkvault-cli logs recent --limit 20" >&2

echo
echo "cli_latency: $runs runs each, runtime log of $entries entries ($(du -h "$log" | cut -f1)), release build"
awk -F, 'NR == 1 { next }
    { name[NR] = $1; mean[NR] = $2; sd[NR] = $3 }
    END {
        floor = mean[2]
        printf "%-24s %10s %10s %14s\n", "command", "mean ms", "stddev ms", "vs sqlite3"
        for (i = 2; i <= NR; i++) {
            printf "%-24s %10.2f %10.2f %13.2fx\n", name[i], mean[i] * 1000, sd[i] * 1000, mean[i] / floor
        }
        verdict = "met"
        for (i = 3; i <= NR; i++) if (mean[i] / floor > 3) verdict = "missed"
        printf "aim: every command within 3x of sqlite3: %s\n", verdict
    }' "$csv"
