#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/FaultInjectingFileManager.hpp"
#include "tests/support/StoreTestSupport.hpp"

namespace inkvault::testing {

/// One failure to inject: the `callNumber`-th call of `operation` fails with the POSIX `error`.
struct FileFault {
    FileOperation operation;
    std::uint64_t callNumber;
    int error;
};

/// A file system that is nearly full: each planned `writeFile` call in turn keeps only the first
/// bytes it was given (as a write that runs out of space does) or fails with ENOSPC; the calls past
/// the plan, and every other operation, go to the real file system. Any thread may call it.
class FillingFileManager final : public FileManager {
  public:
    /// The write keeps this many bytes (at most all of them).
    struct Cut {
        std::size_t keep;
    };
    /// The write fails with ENOSPC, writing nothing.
    struct Full {};
    /// The write is passed on whole.
    struct Whole {};
    using Write = std::variant<Whole, Cut, Full>;

    explicit FillingFileManager(std::deque<Write> plan) : plan_(std::move(plan)) {}

    std::size_t writeFile(const FileDescriptor& file, std::span<const std::uint8_t> bytes,
                          const std::filesystem::path& path) const override;

  private:
    mutable std::mutex mutex_;
    mutable std::deque<Write> plan_;
};

/// "<operation> #<n> fails with <error name>", for the trace of a failed expectation.
std::string describe(const FileFault& fault);

/// One fault for every call counted in `callCounts` (as `FaultInjectingFileManager::callCounts`
/// reports them): for each operation, its first, second, … call, up to its count. Failing each of
/// them in turn fails every file step of the run that was counted.
std::vector<FileFault> faultsForEveryCall(const std::map<FileOperation, std::uint64_t>& callCounts,
                                          int error);

/// The POSIX error a failure carries: the value of a `std::system_error` in the generic category,
/// nothing for any other failure (or none).
std::optional<int> posixErrorOf(const std::exception_ptr& failure);

/// Every row of every table of the database, each line "<table>: <row>" as `RawDatabase::dump`
/// writes rows: two dumps are equal exactly when the stored data is.
std::vector<std::string> dumpEveryTable(RawDatabase& database);

/// Runs `work` and returns what it threw, or nothing when it returned.
template <class Work>
std::exception_ptr failureOf(Work&& work) {
    try {
        work();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

}  // namespace inkvault::testing
