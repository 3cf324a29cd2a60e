/*
 * Reads a runtime log back into entries, line by line. A line that starts with two blanks goes to
 * `parseDetails` and fills the entry before it; any other line becomes a new entry through
 * `parseEntry`. Both parsers throw on a form they don't know, with the line in the message.
 */
#include "tests/support/RuntimeLogReader.hpp"

#include <fstream>
#include <stdexcept>

namespace inkvault::testing {
namespace {

/// Whether a detail key ("lower_snake=") starts at `at`.
bool startsDetail(const std::string& text, std::size_t at) {
    // At least one letter or underscore must come before the "="; a digit or capital ends the key
    // and so rules it out.
    std::size_t end = at;
    while (end < text.size() && ((text[end] >= 'a' && text[end] <= 'z') || text[end] == '_')) {
        ++end;
    }
    return end > at && end < text.size() && text[end] == '=';
}

std::map<std::string, std::string> parseDetails(const std::string& line) {
    std::map<std::string, std::string> details;
    std::size_t position = 2;  // after the two leading blanks
    while (position < line.size()) {
        if (!startsDetail(line, position)) {
            throw std::runtime_error("unreadable runtime log details: " + line);
        }
        const std::size_t equals = line.find('=', position);
        std::size_t end = equals + 1;
        // A blank ends the value only when a key follows it: "path=/a b c=1" gives path "/a b" and
        // c "1". The last value runs to the end of the line.
        while (end < line.size() && !(line[end] == ' ' && startsDetail(line, end + 1))) {
            ++end;
        }
        // A repeated key keeps its last value.
        details[line.substr(position, equals - position)] = line.substr(equals + 1, end - equals - 1);
        position = end + 1;
    }
    return details;
}

RuntimeLogEntry parseEntry(const std::string& line) {
    std::string fields[4];
    std::size_t position = 0;
    for (auto& field : fields) {
        // A field ends at the first "] ", so a "]" without a blank after it stays in the field.
        // Only four fields are cut off, which leaves brackets in the message alone.
        const std::size_t close = line.find("] ", position);
        if (line.compare(position, 1, "[") != 0 || close == std::string::npos) {
            throw std::runtime_error("unreadable runtime log line: " + line);
        }
        field = line.substr(position + 1, close - position - 1);
        position = close + 2;
    }
    // Time and process, fields 0 and 1, are checked for their form but not kept.
    return {fields[2], fields[3], line.substr(position), {}};
}

}  // namespace

std::vector<RuntimeLogEntry> readRuntimeLog(const std::filesystem::path& logFileURL) {
    std::ifstream stream(logFileURL);
    std::vector<RuntimeLogEntry> entries;
    for (std::string line; std::getline(stream, line);) {
        if (line.starts_with("  ")) {
            // Details need an entry before them, and that entry may not have details yet, so a
            // second details line throws too.
            if (entries.empty() || !entries.back().details.empty()) {
                throw std::runtime_error("runtime log details without their entry: " + line);
            }
            entries.back().details = parseDetails(line);
        } else {
            entries.push_back(parseEntry(line));
        }
    }
    return entries;
}

std::vector<RuntimeLogEntry> readRuntimeLog(const std::filesystem::path& logFileURL,
                                            std::string_view category) {
    std::vector<RuntimeLogEntry> matching;
    // The loop keeps the returned vector alive, so its entries can be moved out.
    for (auto& entry : readRuntimeLog(logFileURL)) {
        if (entry.category == category) {
            matching.push_back(std::move(entry));
        }
    }
    return matching;
}

}  // namespace inkvault::testing
