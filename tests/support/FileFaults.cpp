/*
 * Helps tests make file operations fail and compare what is left afterwards. The file manager
 * follows a queued plan, one step per write, and other helpers list, name and recognise faults.
 * The table dump gives a database's contents as lines that can be compared before and after a
 * failure.
 */
#include "tests/support/FileFaults.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/Errors.hpp"

namespace inkvault::testing {

std::size_t FillingFileManager::writeFile(const FileDescriptor& file, std::span<const std::uint8_t> bytes,
                                          const std::filesystem::path& path) const {
    // An empty plan means an ordinary write. The lock covers only the taking of a step, not the
    // write.
    Write next = Whole{};
    {
        std::lock_guard lock(mutex_);
        if (!plan_.empty()) {
            next = plan_.front();
            plan_.pop_front();
        }
    }
    if (std::holds_alternative<Full>(next)) {
        throw posixError(ENOSPC, path.string());
    }
    if (const auto* cut = std::get_if<Cut>(&next)) {
        // Keeping 10 of 4 bytes passes all 4; keeping 3 passes the first 3.
        bytes = bytes.first(std::min(cut->keep, bytes.size()));
    }
    return FileManager::writeFile(file, bytes, path);
}

std::string describe(const FileFault& fault) {
    return std::string(fileOperationName(fault.operation)) + " #" + std::to_string(fault.callNumber) +
           " fails with " + ::strerrorname_np(fault.error);
}

std::vector<FileFault> faultsForEveryCall(const std::map<FileOperation, std::uint64_t>& callCounts,
                                          int error) {
    std::vector<FileFault> faults;
    for (const auto& [operation, count] : callCounts) {
        // Call numbers start at 1: a count of 3 yields faults #1, #2 and #3 for that operation.
        for (std::uint64_t callNumber = 1; callNumber <= count; ++callNumber) {
            faults.push_back(FileFault{operation, callNumber, error});
        }
    }
    return faults;
}

std::optional<int> posixErrorOf(const std::exception_ptr& failure) {
    if (!failure) {
        return std::nullopt;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& error) {
        // Only codes of the generic category count as errno values; other exceptions give none.
        if (error.code().category() == std::generic_category()) {
            return error.code().value();
        }
    } catch (...) {
    }
    return std::nullopt;
}

std::vector<std::string> dumpEveryTable(RawDatabase& database) {
    std::vector<std::string> lines;
    // Tables go by name and columns by position, so the layout of lines does not depend on
    // creation order.
    for (const std::string& table :
         database.column("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;")) {
        const std::vector<std::string> columns =
            database.column("SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid;");
        for (const std::string& row : database.dump(table, columns)) {
            lines.push_back(table + ": " + row);
        }
    }
    return lines;
}

}  // namespace inkvault::testing
