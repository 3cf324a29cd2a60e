#!/usr/bin/env bash
# Latency of one command-line run as a whole process, each command beside `sqlite3` answering the
# same question on the same database, measured with hyperfine in the same run:
#   - `paths get` and `logs recent` (over a runtime log of ENTRIES entries, 10,000 by default) beside
#     a one-row query;
#   - `status get`, `history list` and `snapshot list` over a store of SNAPSHOTS snapshots (100,000 by
#     default) in 100 histories, each with its text preview, beside sqlite3 running the same reads
#     and printing their rows as JSON. One history holds 10 snapshots, the others share the rest, so
#     `snapshot list` is measured for 10 rows and for the largest history: its cost should follow the
#     rows it returns, not the size of the store.
# Aim: each command within 3x of its sqlite3 peer. hyperfine and sqlite3 are installed when missing.
#   bench/cli_latency.sh [RUNS]     (default 60 runs per command after 5 warm-up runs)
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-60}
entries=${ENTRIES:-10000}
snapshots=${SNAPSHOTS:-100000}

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

# 100 histories; history 1 holds the first 10 snapshots, histories 2 to 100 the others in turn. Every
# snapshot has its own blob reference and a text preview; 1,000 health events besides.
sqlite3 "$database" <<SQL
BEGIN;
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
SELECT id, '1', 'text', 'Dear reader, this is version ' || accepted_at || ' of the document.', NULL, 'docx',
       accepted_at FROM snapshot;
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

# The reads of each command as sqlite3 runs them, rows printed as JSON.
listing="SELECT dh.*,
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
FROM document_history dh ORDER BY COALESCE(dh.last_snapshot_at, 0) DESC, dh.title ASC;"
status_reads="SELECT * FROM app_settings WHERE id = 1;
SELECT * FROM recovery_source ORDER BY created_at ASC;
$listing
SELECT * FROM snapshot ORDER BY accepted_at DESC LIMIT 1;
SELECT * FROM capture_attempt ORDER BY first_seen_at DESC LIMIT 1;
SELECT * FROM health_event ORDER BY created_at DESC LIMIT 15;
SELECT * FROM recovery_artifact_cleanup WHERE state != 'completed';
SELECT * FROM service_state WHERE id = 1;"
rows_of() { echo "SELECT * FROM snapshot WHERE history_id = '$1' ORDER BY accepted_at DESC;"; }

printf '%s\n' "$status_reads" >"$work/status.sql"
printf '%s\n' "$listing" >"$work/listing.sql"
rows_of "$small" >"$work/small.sql"
rows_of "$large" >"$work/large.sql"

csv=$work/results.csv
cli="'$app' --inkvault-cli"
hyperfine --warmup 5 --runs "$runs" --style basic --export-csv "$csv" \
    -n "sqlite3: one-row query" "sqlite3 '$database' 'SELECT aggregate_status FROM service_state WHERE id = 1;'" \
    -n "paths get" "$cli paths get" \
    -n "logs recent" "$cli logs recent --limit 20" \
    -n "sqlite3: status reads" "sqlite3 -json '$database' <'$work/status.sql'" \
    -n "status get" "$cli status get" \
    -n "sqlite3: history listing" "sqlite3 -json '$database' <'$work/listing.sql'" \
    -n "history list" "$cli history list" \
    -n "sqlite3: 10 snapshot rows" "sqlite3 -json '$database' <'$work/small.sql'" \
    -n "snapshot list (10 rows)" "$cli snapshot list --history-id $small" \
    -n "sqlite3: $large_rows snapshot rows" "sqlite3 -json '$database' <'$work/large.sql'" \
    -n "snapshot list ($large_rows rows)" "$cli snapshot list --history-id $large" >&2

echo
echo "cli_latency: $runs runs each, release build; runtime log of $entries entries ($(du -h "$log" | cut -f1));"
echo "store of $snapshots snapshots in 100 histories ($(du -h "$database" | cut -f1) database)"
# Each command is compared with the sqlite3 row above it.
awk -F, 'NR == 1 { next }
    {
        name = $1; mean = $2; sd = $3
        if (name ~ /^sqlite3: /) { peer = mean; peerName = name
            if (name == "sqlite3: one-row query") base = mean }
        else if (peer == "") next
        ratio = (name ~ /^sqlite3: /) ? "" : sprintf("%13.2fx", mean / peer)
        if (name !~ /^sqlite3: / && mean / peer > 3) missed = missed " \"" name "\""
        lines[++n] = sprintf("%-28s %10.2f %10.2f %14s", name, mean * 1000, sd * 1000, ratio)
    }
    END {
        printf "%-28s %10s %10s %14s\n", "command", "mean ms", "stddev ms", "vs its sqlite3"
        for (i = 1; i <= n; i++) print lines[i]
        printf "aim: every command within 3x of its sqlite3 peer: %s\n", missed == "" ? "met" : "missed by" missed
    }' "$csv"
