/*
 * Turns one account of passed-over versions into the text of its record and back. `save` formats
 * the whole account and hands it to `replaceRecord`; `load` takes the record's lines and reads the
 * first by position, then the others by name. The first line alone decides whether there is an
 * account: a named line can refine what was read, but neither its absence nor a bad value refuses
 * the record. Writer and reader share only the order of the seven fields and the names below, so a
 * change to either must be made on both sides.
 */
#include "InkvaultCore/watch/PassedOverVersionsRecord.hpp"

#include <type_traits>

#include "InkvaultCore/watch/StagingRecordFiles.hpp"

namespace inkvault {

using namespace stagingRecords;

namespace {

/// The lines after the first: "<name>\t<value>".
constexpr std::string_view filesWaitingName = "files-waiting";
constexpr std::string_view turnCountName = "turn-count";
constexpr std::string_view passedOverForName = "passed-over-for";
constexpr std::string_view copyBytesName = "copy-bytes";
constexpr std::string_view bytesUnderWayName = "bytes-under-way";
constexpr std::string_view filesAheadName = "files-ahead";
constexpr std::string_view bytesAheadName = "bytes-ahead";

// The value is written as it is, unlike the path in the first line, so it must hold no tab or line
// break: `load` accepts a named line only with exactly two fields. The callers pass numbers and
// the words of an enum.
std::string namedLine(std::string_view name, std::string_view value) {
    return std::string(name) + "\t" + std::string(value) + "\n";
}

/// "<count>\t<first seconds>\t<last seconds>\t<available bytes>\t<floor bytes>\t<resumed seconds or
/// ->\t<escaped path>", then a named line for each later field.
std::string formatPassedOver(const PassedOverVersions& versions) {
    return std::to_string(versions.count) + "\t" + secondsText(versions.firstPassedOverAt) + "\t" +
           secondsText(versions.lastPassedOverAt) + "\t" + std::to_string(versions.availableBytes) + "\t" +
           std::to_string(versions.floorBytes) + "\t" +
           (versions.resumedAt ? secondsText(*versions.resumedAt) : "-") + "\t" +
           escaped(versions.lastCandidatePath) + "\n" +
           namedLine(filesWaitingName, std::to_string(versions.filesWaiting)) +
           namedLine(turnCountName, std::to_string(versions.turnCount)) +
           namedLine(passedOverForName, rawValue(versions.lastPassedOverFor)) +
           namedLine(copyBytesName, std::to_string(versions.copyBytes)) +
           namedLine(bytesUnderWayName, std::to_string(versions.bytesUnderWay)) +
           namedLine(filesAheadName, std::to_string(versions.filesAhead)) +
           namedLine(bytesAheadName, std::to_string(versions.bytesAhead));
}

// One missing, extra or unreadable field refuses the whole line. For example
// "3\t100\t200\t500\t800\t-\t/a" gives a count of 3, no resumption and, since 500 is less than
// 800, `PassedOverFor::room`.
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
    // An absent time and an unreadable one both end up empty here, so the check below looks at the
    // field's text again to tell "-" from a damaged number.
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
    // An earlier version tells no cause: below the floor it was room, else its turn.
    versions.lastPassedOverFor =
        versions.availableBytes < versions.floorBytes ? PassedOverFor::room : PassedOverFor::turn;
    return versions;
}

/// Reads one named line into `versions`; a line of another name, or a value that does not read, is
/// passed over.
void readNamedLine(std::string_view name, std::string_view value, PassedOverVersions& versions) {
    // The number is parsed as the field's own type, so a signed count and an unsigned size each
    // keep their range. A value that does not parse leaves the field at its default.
    const auto read = [&](auto& field) {
        if (const auto parsed = number<std::remove_reference_t<decltype(field)>>(value)) {
            field = *parsed;
        }
    };
    if (name == filesWaitingName) {
        read(versions.filesWaiting);
    } else if (name == turnCountName) {
        read(versions.turnCount);
    } else if (name == passedOverForName) {
        // An unknown word keeps the cause worked out from the first line.
        versions.lastPassedOverFor = fromRawValue<PassedOverFor>(value).value_or(versions.lastPassedOverFor);
    } else if (name == copyBytesName) {
        read(versions.copyBytes);
    } else if (name == bytesUnderWayName) {
        read(versions.bytesUnderWay);
    } else if (name == filesAheadName) {
        read(versions.filesAhead);
    } else if (name == bytesAheadName) {
        read(versions.bytesAhead);
    }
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
    // Nothing is read when the first line was refused. A line without exactly two fields is
    // skipped, and of two lines with the same name the later readable one wins.
    for (std::size_t index = 1; versions && index < lines.size(); ++index) {
        if (const auto fields = tabFields(lines[index]); fields.size() == 2) {
            readNamedLine(fields[0], fields[1], *versions);
        }
    }
    return versions;
}

void PassedOverVersionsRecord::save(const PassedOverVersions& versions) const {
    replaceRecord(recordURL_, formatPassedOver(versions), files_);
}

}  // namespace inkvault
