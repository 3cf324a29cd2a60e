#include "InkvaultCore/watch/PassedOverVersionsRecord.hpp"

#include "InkvaultCore/watch/StagingRecordFiles.hpp"

namespace inkvault {

using namespace stagingRecords;

namespace {

/// The line that tells `PassedOverVersions::filesWaiting`.
constexpr std::string_view filesWaitingName = "files-waiting";

/// "<count>\t<first seconds>\t<last seconds>\t<available bytes>\t<floor bytes>\t<resumed seconds or
/// ->\t<escaped path>", then "files-waiting\t<count>".
std::string formatPassedOver(const PassedOverVersions& versions) {
    return std::to_string(versions.count) + "\t" + secondsText(versions.firstPassedOverAt) + "\t" +
           secondsText(versions.lastPassedOverAt) + "\t" + std::to_string(versions.availableBytes) + "\t" +
           std::to_string(versions.floorBytes) + "\t" +
           (versions.resumedAt ? secondsText(*versions.resumedAt) : "-") + "\t" +
           escaped(versions.lastCandidatePath) + "\n" + std::string(filesWaitingName) + "\t" +
           std::to_string(versions.filesWaiting) + "\n";
}

std::optional<PassedOverVersions> parsePassedOver(std::string_view line) {
    const auto fields = tabFields(line);
    if (fields.size() != 7) {
        return std::nullopt;
    }
    const auto count = number<std::int64_t>(fields[0]);
    const auto first = number<double>(fields[1]);
    const auto last = number<double>(fields[2]);
    const auto available = number<std::uint64_t>(fields[3]);
    const auto floor = number<std::uint64_t>(fields[4]);
    const auto resumed = fields[5] == "-" ? std::optional<double>() : number<double>(fields[5]);
    if (!count || !first || !last || !available || !floor || (fields[5] != "-" && !resumed)) {
        return std::nullopt;
    }
    PassedOverVersions versions;
    versions.count = *count;
    versions.firstPassedOverAt = Date(*first);
    versions.lastPassedOverAt = Date(*last);
    versions.availableBytes = *available;
    versions.floorBytes = *floor;
    if (resumed) {
        versions.resumedAt = Date(*resumed);
    }
    versions.lastCandidatePath = unescaped(fields[6]);
    return versions;
}

}  // namespace

PassedOverVersionsRecord::PassedOverVersionsRecord(std::filesystem::path stagingFolder,
                                                   const FileManager& files)
    : recordURL_(std::move(stagingFolder) / fileName), files_(files) {}

std::optional<PassedOverVersions> PassedOverVersionsRecord::load() const {
    const auto lines = recordLines(recordURL_, files_);
    if (lines.empty()) {
        return std::nullopt;
    }
    auto versions = parsePassedOver(lines.front());
    for (std::size_t index = 1; versions && index < lines.size(); ++index) {
        const auto fields = tabFields(lines[index]);
        if (fields.size() == 2 && fields[0] == filesWaitingName) {
            versions->filesWaiting = number<std::int64_t>(fields[1]).value_or(0);
        }
    }
    return versions;
}

void PassedOverVersionsRecord::save(const PassedOverVersions& versions) const {
    replaceRecord(recordURL_, formatPassedOver(versions), files_);
}

}  // namespace inkvault
