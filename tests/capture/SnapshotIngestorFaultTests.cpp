#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultCore/capture/SnapshotIngestor.hpp"
#include "platform/Errors.hpp"
#include "platform/FaultInjectingFileManager.hpp"
#include "tests/capture/IngestorFixture.hpp"
#include "tests/support/FileFaults.hpp"

namespace inkvault::testing {
namespace {

/// A recovery file of two read chunks, so that hashing and storing it take several steps.
std::string candidateContent() {
    std::string content;
    for (std::size_t i = 0; content.size() < 300'000; ++i) {
        content += "Paragraph " + std::to_string(i) + " of the quarterly report.\n";
    }
    return content;
}

/// The rows that hold captured content: a failed capture changes none of them (it records only
/// its attempt and the source's state).
std::vector<std::string> capturedContent(RawDatabase& database) {
    std::vector<std::string> lines;
    for (const std::string& line : dumpEveryTable(database)) {
        if (!line.starts_with("capture_attempt:") && !line.starts_with("recovery_source:") &&
            !line.starts_with("health_event:")) {
            lines.push_back(line);
        }
    }
    return lines;
}

TEST(SnapshotIngestorFaultTest, AFailureOfAnyFileStepOfAStagedIngestKeepsTheStagedFileForTheNextAttempt) {
    const std::string content = candidateContent();
    const std::string hash = sha256Hex(content);
    const auto counts = [&] {
        IngestorFixture f;
        const StagedCandidate staged = f.stage(f.addSource(), "AutoRecovery save of Report.asd", content);
        FaultInjectingFileManager files;
        EXPECT_EQ(f.makeIngestor(nullptr, nullptr, &files)->ingestStagedCandidate(staged), hash);
        return files.callCounts();
    }();

    int failed = 0;
    for (const FileFault& fault : faultsForEveryCall(counts, EIO)) {
        SCOPED_TRACE(describe(fault));
        IngestorFixture f;
        const StagedCandidate staged = f.stage(f.addSource(), "AutoRecovery save of Report.asd", content);
        const std::filesystem::path stagedURL = f.paths.stagingDirectory() / staged.stagedRelativePath;
        const std::vector<std::string> contentBefore = capturedContent(*f.raw);
        FaultInjectingFileManager files;
        files.failCall(fault.operation, fault.callNumber, fault.error);

        const auto failure =
            failureOf([&] { f.makeIngestor(nullptr, nullptr, &files)->ingestStagedCandidate(staged); });

        ASSERT_TRUE(files.faultInjected());
        if (failure) {
            ++failed;
            // The file system's error, which the helper takes as worth another attempt.
            EXPECT_EQ(posixErrorOf(failure), EIO) << localizedDescription(failure);
            EXPECT_TRUE(SnapshotIngestor::isRetryableFailure(failure));
            EXPECT_EQ(capturedContent(*f.raw), contentBefore);
            // A failure before the attempt is recorded (looking up the staged file) leaves no attempt.
            const auto outcomes = f.rows("SELECT outcome FROM capture_attempt;");
            EXPECT_TRUE(outcomes.empty() || outcomes == std::vector<std::string>{"failed"});
            EXPECT_EQ(readFile(stagedURL), content);

            // The next attempt, on a sound disk, captures the version.
            EXPECT_EQ(f.makeIngestor()->ingestStagedCandidate(staged), hash);
        }
        // Either way the version is stored exactly once, with its blob. The queue file is gone, or,
        // when only its removal failed, left whole for the staging folder's cleanup.
        EXPECT_EQ(f.rows("SELECT blob_sha256 FROM snapshot;"), std::vector<std::string>{hash});
        EXPECT_EQ(f.rows("SELECT sha256 FROM blob_ref;"), std::vector<std::string>{hash});
        EXPECT_EQ(readFile(f.paths.blobURL(hash)), content);
        for (const std::string& name : f.stagingNames()) {
            EXPECT_EQ(name, staged.stagedRelativePath);
            EXPECT_EQ(readFile(stagedURL), content);
        }
    }
    EXPECT_GT(failed, 10);
}

}  // namespace
}  // namespace inkvault::testing
