#pragma once

struct sqlite3;

namespace inkvault::metadata_schema {

/// Brings an open database to the current schema: creates missing tables, indexes and single
/// rows, adds the columns that older databases lack and applies the settings that every open
/// forces. Throws `MetadataStoreError` with the failing step's message.
void apply(sqlite3* db);

/// Runs every statement of a script; throws `MetadataStoreError` with SQLite's message.
void runScript(sqlite3* db, const char* script);

}  // namespace inkvault::metadata_schema
