#pragma once

#include <string_view>

namespace inkvault {

/// Whether `relativePath` has the form of a blob's place under `Blobs`: the first two digits of a
/// SHA-256 digest text (64 lower-case hexadecimal digits), "/", and the whole digest
/// (`StoragePaths::relativeBlobPath`). Only such a path read from the shared database may name a
/// file that blob compaction deletes.
bool isBlobRelativePath(std::string_view relativePath);

}  // namespace inkvault
