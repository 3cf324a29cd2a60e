#!/usr/bin/env bash
# Latency of the command line's read commands as whole processes, each beside its peer answering the
# same question from the same files, measured side by side in one run (each command right after its
# peer in every round, bench/interleaved_runs.cpp):
#   - over a store of SNAPSHOTS snapshots (100,000 by default) with previews in 100 histories (one of
#     10 snapshots, the others share the rest), 1,000 health events and one recovery folder, every
#     command that reads the database beside `sqlite3 -json` running the same reads and printing
#     their rows; `paths get` (which reads no row) beside sqlite3 reading the settings row;
#   - `logs recent` and `doctor run` over runtime logs of 1 MB and 200 MB (LOG_MB), `logs recent`
#     beside `tail` reading the same lines from the end: the cost must not follow the log's size.
# Aims: every command that reads the database within 2x of sqlite3 (the median of the rounds' ratios); `logs recent` and
# `doctor run` no slower over the big log than over the small one (within 1.5x: the process start
# is most of their time, so `tail` is shown beside them, not aimed at). Then the breakdown of one `paths get`:
# process start, loading and start-up of the program up to an unknown command's answer, and what
# `paths get` adds to that run: the dispatcher's work (its `durationMs`: container and command), with
# the container's creation and the JSON writing each timed alone; page faults beside sqlite3's.
# sqlite3 is installed when missing.
#   bench/cli_latency.sh [RUNS]     (default 40 rounds after 5 warm-up rounds)
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-40}
snapshots=${SNAPSHOTS:-100000}
big_log_mb=${LOG_MB:-200}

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
install_missing sqlite3

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DINKVAULT_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j"$(nproc)" --target InkvaultAppBundle >/dev/null
app=$PWD/build/release/InkvaultApp.app/Contents/MacOS/InkvaultApp

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
export INKVAULT_USE_MANAGED_HELPER=0
mkdir -p "$HOME"

# Runtime log entries as the writer makes them, one in four with a details line, until SIZE MB.
write_log() {
    awk -v mb="$2" 'BEGIN {
        limit = mb * 1024 * 1024
        for (i = 0; size < limit; i++) {
            line = sprintf("[2026-01-01T%02d:%02d:%02dZ] [InkvaultMonitor] [%s] [ingest] Ingested staged candidate %d.", (i / 3600) % 24, (i / 60) % 60, i % 60, i % 7 == 0 ? "WARNING" : "INFO", i)
            print line
            size += length(line) + 1
            if (i % 4 == 0) {
                line = sprintf("  path=/home/user/Documents/WordAutorecovery/Document%d.asd size=%d", i, 32768 + i)
                print line
                size += length(line) + 1
            }
        }
    }' >"$1"
}

# Two storage roots: the store of snapshots with a 1 MB log, and one with a big log alone. The first
# run creates a root and its database.
root=$work/root
big_root=$work/big-root
INKVAULT_STORAGE_ROOT=$root "$app" --inkvault-cli paths get >/dev/null
INKVAULT_STORAGE_ROOT=$big_root "$app" --inkvault-cli paths get >/dev/null
write_log "$root/Logs/runtime.log" 1
write_log "$big_root/Logs/runtime.log" "$big_log_mb"
database=$root/Metadata/inkvault.sqlite

# 100 histories; history 1 holds the first 10 snapshots, histories 2 to 100 the others in turn. Every
# snapshot has its own blob reference and a text preview; 1,000 health events and one folder besides.
sqlite3 "$database" <<SQL
BEGIN;
INSERT INTO recovery_source (id, display_path, bookmark_data, source_type, is_user_confirmed_default, enabled,
                             status, created_at, updated_at)
VALUES ('5EED0000-0000-4000-8000-000000000001', '/home/user/Documents/WordAutorecovery', NULL,
        'wordAutoRecoverySuggested', 1, 1, 'ready', 1800000000, 1800000000);
WITH RECURSIVE h(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM h WHERE n < 100)
INSERT INTO document_history (id, title, binding_state, lineage_key, canonical_document_path,
                              canonical_document_bookmark, last_snapshot_at)
SELECT printf('%08X-0000-4000-8000-000000000000', n), 'Document ' || n, 'highConfidence', 'document ' || n,
       NULL, NULL, NULL FROM h;
WITH RECURSIVE s(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM s WHERE n < $snapshots - 1)
INSERT INTO blob_ref (sha256, byte_size, relative_path, integrity_status, created_at)
SELECT lower(printf('%064X', n)), 32768, lower(printf('00/%064X', n)), 'verified', 1800000000 + n FROM s;
WITH RECURSIVE s(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM s WHERE n < $snapshots - 1)
INSERT INTO snapshot (id, history_id, blob_sha256, source_id, source_kind, file_name, accepted_at,
                      observed_source_mtime, byte_size, ingest_version)
SELECT printf('%08X-0000-4000-9000-000000000000', n + 1),
       printf('%08X-0000-4000-8000-000000000000', CASE WHEN n < 10 THEN 1 ELSE 2 + n % 99 END),
       lower(printf('%064X', n)), '5EED0000-0000-4000-8000-000000000001', 'wordRecoveryFile',
       'AutoRecovery save of Document.asd', 1800000000 + n, 1800000000 + n, 32768, '1' FROM s;
INSERT INTO snapshot_preview (snapshot_id, generator_version, kind, plain_text, notice, source_format, generated_at)
SELECT id, '1', 'text', 'Dear reader, this is version ' || accepted_at || ' of the document.' || char(10) ||
       'It changes with every save.', NULL, 'docx', accepted_at FROM snapshot;
UPDATE document_history SET last_snapshot_at =
    (SELECT MAX(accepted_at) FROM snapshot WHERE snapshot.history_id = document_history.id);
WITH RECURSIVE e(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM e WHERE n < 1000)
INSERT INTO health_event (id, source_id, event_type, severity, message, created_at)
SELECT printf('%08X-0000-4000-A000-000000000000', n), NULL, 'snapshot_accepted', 'info', 'Captured a snapshot.',
       1800000000 + n FROM e;
COMMIT;
ANALYZE;
SQL
small=00000001-0000-4000-8000-000000000000
large=00000002-0000-4000-8000-000000000000
large_rows=$(sqlite3 "$database" "SELECT COUNT(*) FROM snapshot WHERE history_id = '$large';")
newest=$(sqlite3 "$database" "SELECT id FROM snapshot WHERE history_id = '$large' ORDER BY accepted_at DESC LIMIT 1;")
source_id=5EED0000-0000-4000-8000-000000000001

# The reads of each command as sqlite3 runs them, rows printed as JSON.
settings="SELECT * FROM app_settings WHERE id = 1;"
service_state="SELECT * FROM service_state WHERE id = 1;"
summary_columns="SELECT dh.*,
    (SELECT COUNT(*) FROM snapshot s WHERE s.history_id = dh.id) AS snapshot_count,
    (WITH RECURSIVE kinds(kind) AS (
        SELECT MIN(source_kind) FROM snapshot WHERE history_id = dh.id
        UNION ALL
        SELECT (SELECT MIN(source_kind) FROM snapshot WHERE history_id = dh.id AND source_kind > kinds.kind)
        FROM kinds WHERE kinds.kind IS NOT NULL)
     SELECT GROUP_CONCAT(kind) FROM kinds) AS source_kinds,
    (SELECT sp.plain_text FROM snapshot s_first JOIN snapshot_preview sp ON sp.snapshot_id = s_first.id
     WHERE s_first.history_id = dh.id AND sp.kind = 'text' AND sp.plain_text IS NOT NULL
       AND TRIM(sp.plain_text) != '' ORDER BY s_first.accepted_at ASC LIMIT 1) AS first_snapshot_preview_text
FROM document_history dh"
listing="$summary_columns ORDER BY COALESCE(dh.last_snapshot_at, 0) DESC, dh.title ASC;"
one_summary="$summary_columns WHERE dh.id = '$large';"
sources="SELECT * FROM recovery_source ORDER BY created_at ASC;"
events="SELECT * FROM health_event ORDER BY created_at DESC LIMIT 20;"
lock="SELECT * FROM broker_lock WHERE lock_id = 'main' LIMIT 1;"
rows_of() { echo "SELECT * FROM document_history WHERE id = '$1'; SELECT * FROM snapshot WHERE history_id = '$1' ORDER BY accepted_at DESC;"; }
declare -A peer_sql=(
    [paths]="$settings"
    [status]="$settings $sources $listing SELECT * FROM snapshot ORDER BY accepted_at DESC LIMIT 1;
SELECT * FROM capture_attempt ORDER BY first_seen_at DESC LIMIT 1;
SELECT * FROM health_event ORDER BY created_at DESC LIMIT 15;
SELECT * FROM recovery_artifact_cleanup WHERE state != 'completed'; $service_state"
    [doctor]="$settings $service_state $sources $events $lock"
    [events]="$events"
    [sources]="$sources"
    [listing]="$listing"
    [history]="$one_summary"
    [small]="$(rows_of $small)"
    [large]="$(rows_of $large)"
    [preview]="$(rows_of $large) SELECT * FROM snapshot WHERE id = '$newest';
SELECT * FROM snapshot_preview WHERE snapshot_id IN
    (SELECT id FROM snapshot WHERE history_id = '$large' ORDER BY accepted_at DESC LIMIT 2);"
    [foreground]="$service_state"
    [lock]="$service_state $lock"
    [stats]="$settings SELECT COUNT(*) FROM capture_attempt;
SELECT COUNT(*), COALESCE(SUM(byte_size), 0) FROM blob_ref; PRAGMA page_size; PRAGMA page_count;"
)

# The benchmark's own runner (bench/interleaved_runs.cpp) starts every command once a round, each right
# after its peer, so the two meet the same state of the machine: a machine whose speed drifts moves
# both alike, and each ratio is the median of the rounds' ratios. Programs are started without a shell
# (a shell's own start would vary more than some of the runs take).
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DINKVAULT_BUILD_BENCH=ON -DINKVAULT_BUILD_TESTS=ON >/dev/null
cmake --build build/bench -j"$(nproc)" --target bench_cli_phases bench_interleaved_runs >/dev/null
runner=$PWD/build/bench/bench/bench_interleaved_runs
phases=$PWD/build/bench/bench/bench_cli_phases

# One line of the runner's list: ROLE NAME [VARIABLE=value ...] PROGRAM [ARGUMENT ...], separated by tabs.
entry() {
    local IFS=$'\t'
    echo "$*"
}
# The commands run on the store's root; a line that names the big log's root runs there.
cli() { entry run "$1" "$app" --inkvault-cli "${@:2}"; }
big_cli() { entry run "$1" "INKVAULT_STORAGE_ROOT=$big_root" "$app" --inkvault-cli "${@:2}"; }
# The SQL goes to sqlite3 as one argument, its lines joined.
peer() { entry peer "$1" "$(command -v sqlite3)" -json "$2" "$(tr '\n' ' ' <<<"${peer_sql[$3]}")"; }
tail_peer() { entry peer "$1" "$(command -v tail)" -n 40 "$2"; }
{
    peer "sqlite3: settings row" "$database" paths
    cli "paths get" paths get
    peer "sqlite3: status reads" "$database" status
    cli "status get" status get
    peer "sqlite3: doctor reads" "$database" doctor
    cli "doctor run (1 MB log)" doctor run
    tail_peer "tail: 40 lines of 1 MB" "$root/Logs/runtime.log"
    cli "logs recent (1 MB log)" logs recent --limit 20
    tail_peer "tail: 40 lines of $big_log_mb MB" "$big_root/Logs/runtime.log"
    big_cli "logs recent ($big_log_mb MB log)" logs recent --limit 20
    peer "sqlite3: doctor reads" "$big_root/Metadata/inkvault.sqlite" doctor
    big_cli "doctor run ($big_log_mb MB log)" doctor run
    peer "sqlite3: 20 events" "$database" events
    cli "events list" events list --limit 20
    peer "sqlite3: sources" "$database" sources
    cli "source list" source list
    peer "sqlite3: history listing" "$database" listing
    cli "history list" history list
    peer "sqlite3: one history" "$database" history
    cli "history get" history get --history-id "$large"
    peer "sqlite3: 10 snapshot rows" "$database" small
    cli "snapshot list (10 rows)" snapshot list --history-id "$small"
    peer "sqlite3: $large_rows snapshot rows" "$database" large
    cli "snapshot list ($large_rows rows)" snapshot list --history-id "$large"
    peer "sqlite3: preview reads" "$database" preview
    cli "snapshot preview" snapshot preview --history-id "$large" --snapshot-id "$newest" --mode changes
    peer "sqlite3: service state" "$database" foreground
    cli "app foreground-status" app foreground-status
    peer "sqlite3: broker lock" "$database" lock
    cli "admin broker-lock" admin broker-lock
    peer "sqlite3: maintenance reads" "$database" stats
    cli "maintenance stats" maintenance stats
} >"$work/store.list"
INKVAULT_STORAGE_ROOT=$root "$runner" "$runs" 5 "$work/store.list" >"$work/store.csv"

echo
echo "cli_latency: $runs rounds, each command right after its peer (its ratio: the median of the rounds' ratios), release build; store of $snapshots snapshots in 100 histories" \
    "($(du -h "$database" | cut -f1) database); runtime logs of $(du -h "$root/Logs/runtime.log" | cut -f1)" \
    "and $(du -h "$big_root/Logs/runtime.log" | cut -f1)"
# Each command is compared with the peer row above it (sqlite3, or tail for the log).
tail -n +2 "$work/store.csv" | awk -F, '
    {
        name = $1; median = $3
        if ($2 == "peer") {
            peerIsDatabase = name ~ /^sqlite3: /
            lines[++n] = sprintf("%-34s %10.1f", name, median)
            next
        }
        ratio = $6
        if (peerIsDatabase && ratio > 2) missed = missed " \"" name "\""
        lines[++n] = sprintf("%-34s %10.1f %12.2fx", name, median, ratio)
        # The same command over the small log, then over the big one.
        if (name ~ /MB log\)$/) {
            command = name; sub(/ \([0-9]+ MB log\)$/, "", command)
            if (!(command in small)) { small[command] = median; order[++commands] = command; next }
            growth = median / small[command]
            sizes = sizes sprintf("  %-32s %8.1f -> %8.1f ms  %5.2fx\n", command, small[command], median, growth)
            if (growth > 1.5) grew = grew " \"" command "\""
        }
    }
    END {
        printf "%-34s %10s %13s\n", "command", "median ms", "vs its peer"
        for (i = 1; i <= n; i++) print lines[i]
        printf "aim: every command that reads the database within 2x of sqlite3: %s\n", missed == "" ? "met" : "missed by" missed
        printf "from the small log to the big one:\n%s", sizes
        printf "aim: no slower over the big log (within 1.5x): %s\n", grew == "" ? "met" : "missed by" grew
    }'

# Where the time of one `paths get` goes: the process and the program's start from whole runs, the
# steps of the dispatcher from bench_cli_phases, each step timed in a fresh process of its own.
export INKVAULT_STORAGE_ROOT=$root
{
    entry run "process start and exit (/bin/true)" /bin/true
    cli "program start-up and exit (an unknown command)" no-such-command
} >"$work/floor.list"
"$runner" --ignore-exit-status "$runs" 5 "$work/floor.list" >"$work/floor.csv"
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
repeat() { for _ in $(seq "$runs"); do "$@"; done; }
step_ms() { repeat "$phases" "$1" | median | awk '{ print $1 / 1000 }'; }
container_ms=$(step_ms container)
checks_ms=$(step_ms checks)
table_ms=$(step_ms process-table)
json_ms=$(step_ms json)
dispatcher_ms=$(repeat "$app" --inkvault-cli paths get | sed -n 's/.*"durationMs":\([0-9]*\).*/\1/p' | median)
mhz=$(awk -F: '/^cpu MHz/ { print $2; exit }' /proc/cpuinfo)
loader_ms=$(for _ in $(seq 15); do
    LD_DEBUG=statistics "$app" --inkvault-cli paths get 2>&1 >/dev/null |
        sed -n 's/.*total startup time in dynamic loader: *\([0-9]*\) cycles.*/\1/p' | head -1
done | median | awk -v mhz="${mhz:-0}" '{ print (mhz > 0 ? $1 / mhz / 1000 : 0) }')
faults() { /usr/bin/time -f '%R' "$@" 2>&1 >/dev/null | tail -1; }
ours_faults=$(faults "$app" --inkvault-cli paths get)
peer_faults=$(faults sqlite3 "$database" "$settings")
libraries=$(ldd "$app" | grep -c '=>' || true)
# A glob, not ls: a process that ends between the listing and ls would fail the run.
process_entries=(/proc/[0-9]*)
processes=${#process_entries[@]}
paths_ms=$(awk -F, '$1 == "paths get" { print $3 }' "$work/store.csv")
peer_ms=$(awk -F, '$1 == "sqlite3: settings row" { print $3 }' "$work/store.csv")
awk -F, -v whole="$paths_ms" -v peer="$peer_ms" -v loader="$loader_ms" -v container="$container_ms" \
    -v checks="$checks_ms" -v table="$table_ms" -v json="$json_ms" -v dispatcher="$dispatcher_ms" \
    -v ours="$ours_faults" -v peerFaults="$peer_faults" -v libraries="$libraries" -v processes="$processes" '
    NR == 1 { next }
    { median[NR - 1] = $3 }
    END {
        start = median[1]; program = median[2] - median[1]
        row = "  %-66s %8.2f\n"
        printf "\nbreakdown of one paths get (medians, ms; sqlite3 reading the settings row: %.2f, 2x: %.2f):\n", peer, 2 * peer
        printf row, "whole run", whole
        printf row, "process start and exit (/bin/true)", start
        printf row, "library loading: the dynamic loader, " libraries " libraries (LD_DEBUG=statistics)", loader
        printf row, "the rest of start-up and exit before a command (an unknown one)", program - loader
        printf row, "what paths get adds to an unknown command'"'"'s run", whole - median[2]
        printf row, "  the dispatcher'"'"'s durationMs: container and command", dispatcher
        printf row, "  container creation (store opened), alone in a fresh process", container
        printf row, "    of which the start-up checks of the store", checks
        printf row, "  JSON writing of the envelope, alone in a fresh process", json
        printf row, "process table (" processes " processes; read by status get, doctor, app foreground-status; not by paths get)", table
        printf "  page faults: %d, sqlite3 reading the settings row: %d\n", ours, peerFaults
    }' "$work/floor.csv"
