/*
 * Stores per source the folder of the first pass and a fingerprint per candidate path, and reads
 * both back as one WatchBaseline. seed writes the baseline row together with its candidates;
 * record and forget then touch candidate rows alone. Reading starts from the baseline row, so
 * candidates recorded for a source without one stay invisible to baseline().
 */
#include "InkvaultCore/store/WatchBaselineRepository.hpp"

#include "InkvaultCore/store/RepositorySupport.hpp"
#include "platform/Bytes.hpp"

namespace inkvault {
namespace {

SQLText upsertCandidateSQL() {
    return "INSERT OR REPLACE INTO watch_candidate (source_id, candidate_path, fingerprint, recorded_at)\n"
           "VALUES (?, ?, ?, ?);";
}

// Each path written or matched here has to be bound through this: SQLite never treats a blob as
// equal to a text value, so a path bound as text would miss its row.
SQLiteValue pathValue(const std::string& path) {
    return SQLiteValue(bytesOf(path));
}

std::string pathText(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

WatchBaselineRepository::WatchBaselineRepository(MetadataStore& store) : store_(store) {}

std::optional<WatchBaseline> WatchBaselineRepository::baseline(const UUID& sourceID) const {
    // The LEFT JOIN keeps a baseline without candidates as one row with NULL candidate columns, so
    // an empty result can only mean that no baseline exists.
    const auto rows = store_.query(
        "SELECT watch_baseline.directory_path AS directory_path,\n"
        "    watch_candidate.candidate_path AS candidate_path,\n"
        "    watch_candidate.fingerprint AS fingerprint\n"
        "FROM watch_baseline\n"
        "LEFT JOIN watch_candidate ON watch_candidate.source_id = watch_baseline.source_id\n"
        "WHERE watch_baseline.source_id = ?;",
        {SQLiteValue(sourceID.uuidString())});
    if (rows.empty()) {
        return std::nullopt;
    }
    WatchBaseline baseline;
    if (const auto directory = rows.front().data("directory_path")) {
        baseline.directoryPath = pathText(*directory);
    }
    for (const auto& row : rows) {
        const auto path = row.data("candidate_path");
        const auto fingerprint = row.string("fingerprint");
        // Skips the NULL columns of a baseline that has no candidates.
        if (path && fingerprint) {
            baseline.fingerprints[pathText(*path)] = *fingerprint;
        }
    }
    return baseline;
}

void WatchBaselineRepository::seed(const UUID& sourceID, const std::string& directoryPath,
                                   const std::map<std::string, std::string>& fingerprints, Date now) const {
    const SQLiteValue source(sourceID.uuidString());
    // The folder check and the writes share one transaction, so no other process can seed the
    // source between them.
    store_.withImmediateTransaction([&] {
        const auto existing = store_.query(
            "SELECT directory_path\n"
            "FROM watch_baseline\n"
            "WHERE source_id = ?;",
            {source});
        // Compared byte for byte: "/a" and "/a/" count as different folders.
        const bool sameFolder =
            !existing.empty() && existing.front().data("directory_path") == bytesOf(directoryPath);
        if (!sameFolder) {
            store_.execute(
                "DELETE FROM watch_candidate\n"
                "WHERE source_id = ?;",
                {source});
            store_.execute(
                "INSERT OR REPLACE INTO watch_baseline (source_id, directory_path, seeded_at)\n"
                "VALUES (?, ?, ?);",
                {source, pathValue(directoryPath), SQLiteValue(now.timeIntervalSince1970())});
        }
        // For the same folder this merges: stored {a:1, b:2} seeded with {b:3, c:4} becomes {a:1,
        // b:3, c:4}, and the baseline row keeps its first seeded_at.
        for (const auto& [path, fingerprint] : fingerprints) {
            store_.execute(upsertCandidateSQL(), {source, pathValue(path), SQLiteValue(fingerprint),
                                                  SQLiteValue(now.timeIntervalSince1970())});
        }
    });
}

void WatchBaselineRepository::record(const UUID& sourceID, const std::string& candidatePath,
                                     const std::string& fingerprint, Date now) const {
    store_.execute(upsertCandidateSQL(),
                   {SQLiteValue(sourceID.uuidString()), pathValue(candidatePath), SQLiteValue(fingerprint),
                    SQLiteValue(now.timeIntervalSince1970())});
}

void WatchBaselineRepository::forget(const UUID& sourceID,
                                     const std::vector<std::string>& candidatePaths) const {
    std::vector<SQLiteValue> paths;
    paths.reserve(candidatePaths.size());
    for (const auto& path : candidatePaths) {
        paths.push_back(pathValue(path));
    }
    // The source id fills the first placeholder, ahead of the paths of the IN list.
    executeForListInBatches(store_,
                            "DELETE FROM watch_candidate\n"
                            "WHERE source_id = ? AND candidate_path IN (",
                            ");", {SQLiteValue(sourceID.uuidString())}, paths);
}

}  // namespace inkvault
