/*
 * Helps store tests that need several processes or a look at the database behind the store's back.
 * One helper forks a group of children, holds them at a pipe until all exist, and collects their
 * exit codes. Another keeps a single child and exchanges lines with it through a pair of pipes,
 * killing and reaping it at the end if it still runs. The raw connection reads query results as
 * text, and the check for duplicate versions is built on it.
 */
#include "tests/support/StoreTestSupport.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <stdexcept>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace inkvault::testing {

std::vector<int> runInChildProcesses(int count, const std::function<int(int)>& work) {
    int startSignal[2];
    if (::pipe(startSignal) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<pid_t> children;
    for (int index = 0; index < count; ++index) {
        const pid_t child = ::fork();
        if (child < 0) {
            throw std::runtime_error("fork failed");
        }
        // The child closes its copy of the write end, since end-of-file comes only when no process
        // holds one. It leaves through `_exit`, which skips the exit handlers and stream buffers
        // inherited from the test.
        if (child == 0) {
            ::close(startSignal[1]);
            char ignored;
            while (::read(startSignal[0], &ignored, 1) < 0) {
            }
            int status = 1;
            try {
                status = work(index);
            } catch (const std::exception& error) {
                // Exceptions must not leave the child's branch, or the child would go on running
                // the test itself. They become exit code 2, or 3 for types not derived from
                // `std::exception`.
                std::fprintf(stderr, "child %d: %s\n", index, error.what());
                status = 2;
            } catch (...) {
                status = 3;
            }
            ::_exit(status);
        }
        children.push_back(child);
    }
    ::close(startSignal[0]);
    ::close(startSignal[1]);  // every child reads end-of-file and starts

    std::vector<int> statuses;
    // Waits in fork order, so the result at an index belongs to that child, whichever ends first.
    // Exit code 2 is reported as 2, death by a signal as -1.
    for (const pid_t child : children) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0) {
        }
        statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    return statuses;
}

void ForkedChild::Channel::send(const std::string& line) const {
    const std::string text = line + "\n";
    std::size_t written = 0;
    // A pipe may take only part of the text; the loop goes on from the first byte not yet written.
    while (written < text.size()) {
        const ssize_t count = ::write(writeEnd_, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            throw std::runtime_error("cannot write to the other process");
        }
        written += static_cast<std::size_t>(count);
    }
}

std::optional<std::string> ForkedChild::Channel::receive(std::chrono::milliseconds timeout) const {
    // Fixed once, so neither interruptions nor bytes that trickle in lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd readable{readEnd_, POLLIN, 0};
        // Clamped to 0 because a negative timeout would make `poll` wait forever.
        const int ready = ::poll(&readable, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return std::nullopt;
        }
        // The channel has no buffer, so bytes read past the line feed would be lost to the next
        // `receive`.
        char c;
        const ssize_t count = ::read(readEnd_, &c, 1);  // one byte at a time: nothing is read ahead
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return std::nullopt;
        }
        if (c == '\n') {
            return line;
        }
        line += c;
    }
}

ForkedChild::ForkedChild(const std::function<int(const Channel&)>& work) {
    int toChild[2];
    int toParent[2];
    if (::pipe(toChild) != 0 || ::pipe(toParent) != 0) {
        throw std::runtime_error("pipe failed");
    }
    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    // Each side closes the ends it does not use. If the child kept `toChild[1]`, it would never
    // see end-of-file when the test closes its side.
    if (pid_ == 0) {
        ::close(toChild[1]);
        ::close(toParent[0]);
        int status = 1;
        try {
            status = work(Channel(toChild[0], toParent[1]));
        } catch (const std::exception& error) {
            std::fprintf(stderr, "child: %s\n", error.what());
            status = 2;
        } catch (...) {
            status = 2;
        }
        ::_exit(status);
    }
    ::close(toChild[0]);
    ::close(toParent[1]);
    // The ends are crossed: the parent reads what the child writes and the reverse. A `Channel`
    // does not close its descriptors, so they are also kept here for the destructor.
    channel_ = Channel(toParent[0], toChild[1]);
    readEnd_ = toParent[0];
    writeEnd_ = toChild[1];
}

ForkedChild::~ForkedChild() {
    // After `wait` the pid is -1, and `kill(-1)` would signal every process it may reach, hence
    // the check. The `wait` after the kill keeps the child from staying a zombie.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait();
    }
    ::close(readEnd_);
    ::close(writeEnd_);
}

int ForkedChild::wait() {
    // Already reaped: the stored status is returned, so `wait` can be called again.
    if (pid_ <= 0) {
        return status_;
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
}

std::vector<std::string> versionsRecordedTwice(RawDatabase& database) {
    // Two rows for "/a/R.asd" with size 1024 and one modification time give a single "/a/R.asd
    // 1024"; with different times they give nothing. `GROUP BY` treats NULL times as equal.
    auto twice = database.column(
        "SELECT original_display_path || ' ' || observed_size FROM staged_candidate "
        "GROUP BY original_display_path, observed_size, observed_mtime HAVING COUNT(*) > 1");
    for (const auto& hash :
         database.column("SELECT blob_sha256 FROM snapshot GROUP BY blob_sha256 HAVING COUNT(*) > 1")) {
        twice.push_back("snapshot " + hash);
    }
    return twice;
}

RawDatabase::RawDatabase(const std::filesystem::path& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
        throw std::runtime_error("cannot open " + path.string());
    }
}

RawDatabase::~RawDatabase() {
    sqlite3_close_v2(db_);
}

void RawDatabase::exec(const std::string& script) {
    char* error = nullptr;
    if (sqlite3_exec(db_, script.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        // Copied before `sqlite3_free` releases the text.
        const std::string message = error != nullptr ? error : "unknown error";
        sqlite3_free(error);
        throw std::runtime_error(message);
    }
}

std::vector<std::string> RawDatabase::column(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    // Compiles only the first statement of `sql`; scripts go through `exec`.
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        throw std::runtime_error(sqlite3_errmsg(db_));
    }
    std::vector<std::string> values;
    int result;
    while ((result = sqlite3_step(statement)) == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(statement, 0);
        values.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "NULL");
    }
    // Finalized before the check so that a throw leaves no statement open; `result` still tells a
    // finished query from a failed one.
    sqlite3_finalize(statement);
    if (result != SQLITE_DONE) {
        throw std::runtime_error(sqlite3_errmsg(db_));
    }
    return values;
}

std::string RawDatabase::scalar(const std::string& sql) {
    const auto values = column(sql);
    if (values.size() != 1) {
        throw std::runtime_error("expected one row from " + sql);
    }
    return values.front();
}

std::vector<std::string> RawDatabase::dump(const std::string& table,
                                           const std::vector<std::string>& columns) {
    std::string select;
    for (const auto& columnName : columns) {
        // Columns "id" and "size" give `quote(id) || '|' || quote(size)`. Without `quote` a single
        // NULL would turn the whole joined row into NULL.
        select += (select.empty() ? "quote(" : " || '|' || quote(") + columnName + ")";
    }
    // At least one column is required, for `front()`. Rows equal in the first column have no fixed
    // order, so it should be a unique one.
    return column("SELECT " + select + " FROM " + table + " ORDER BY " + columns.front() + ";");
}

std::vector<std::string> readLines(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    // "a\nb" and "a\nb\n" both give two lines; a file that cannot be opened gives none.
    while (std::getline(stream, line)) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace inkvault::testing
