#include "tests/support/StoreTestSupport.hpp"

#include <cstdio>
#include <exception>
#include <fstream>
#include <stdexcept>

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
        if (child == 0) {
            ::close(startSignal[1]);
            char ignored;
            while (::read(startSignal[0], &ignored, 1) < 0) {
            }
            int status = 1;
            try {
                status = work(index);
            } catch (const std::exception& error) {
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
    for (const pid_t child : children) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0) {
        }
        statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    return statuses;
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
        const std::string message = error != nullptr ? error : "unknown error";
        sqlite3_free(error);
        throw std::runtime_error(message);
    }
}

std::vector<std::string> RawDatabase::column(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        throw std::runtime_error(sqlite3_errmsg(db_));
    }
    std::vector<std::string> values;
    int result;
    while ((result = sqlite3_step(statement)) == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(statement, 0);
        values.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "NULL");
    }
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
        select += (select.empty() ? "quote(" : " || '|' || quote(") + columnName + ")";
    }
    return column("SELECT " + select + " FROM " + table + " ORDER BY " + columns.front() + ";");
}

std::vector<std::string> readLines(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(stream, line)) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace inkvault::testing
