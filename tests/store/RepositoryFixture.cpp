/*
 * Renders table rows as text through one SQL query, and builds fixed-form identifiers from
 * integers.
 */
#include "tests/store/RepositoryFixture.hpp"

#include <cstdio>
#include <stdexcept>

namespace inkvault::testing {

std::vector<std::string> RepositoryFixture::dump(const std::string& table,
                                                 const std::vector<std::string>& columns) {
    // Columns id and state give quote(id) || '|' || quote(state). The list must not be empty,
    // since its front is also the sort key.
    std::string select;
    for (const auto& column : columns) {
        select += (select.empty() ? "quote(" : " || '|' || quote(") + column + ")";
    }
    return raw.column("SELECT " + select + " FROM " + table + " ORDER BY " + columns.front() + ";");
}

UUID numberedUUID(int number) {
    // Holds 36 characters and the terminator.
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-0000-0000-%012d", number);
    const auto id = UUID::fromString(text);
    if (!id) {
        throw std::invalid_argument("bad identifier number");
    }
    return *id;
}

}  // namespace inkvault::testing
