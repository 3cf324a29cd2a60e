#pragma once

#include <string>
#include <vector>

#include "platform/Bytes.hpp"

// Large generated snapshots of every format the preview reads, for the tests that hold its
// output to what it was before it read files in pieces. Each document is built from a fixed seed,
// so the same name always gives the same bytes.
namespace inkvault::testing {

struct GeneratedDocument {
    std::string name;
    Bytes bytes;
};

/// Word, PowerPoint and Excel packages (XML and binary workbooks), RTF, OLE and unknown files of
/// one to eight megabytes: readable and unreadable text, entities, breaks, repeated runs, blank
/// lines inside runs, runs and lines longer than a megabyte, damaged entries before and after the
/// text a preview keeps, and archives whose XML needs the tag passes.
std::vector<GeneratedDocument> largePreviewDocuments();

}  // namespace inkvault::testing
