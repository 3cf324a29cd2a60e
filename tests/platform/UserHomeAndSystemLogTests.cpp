/*
 * Checks how a user's home directory and name are looked up, and how log lines reach a replaceable
 * sink. The home test sets HOME for the length of a scope and compares the answer with the user
 * database entry of the current uid. The log test nests two capturing sinks, so that a line goes
 * to the innermost scope still open.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/FileManager.hpp"
#include "platform/SystemLog.hpp"
#include "platform/UserHome.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using testing::ScopedEnvironmentVariable;

TEST(UserHomeTest, PrefersTheEnvironmentThenTheUserDatabase) {
    {
        ScopedEnvironmentVariable home("HOME", "/srv/someone");
        EXPECT_EQ(UserHome::system().realHomeDirectory(), std::filesystem::path("/srv/someone"));
        EXPECT_EQ(FileManager::defaultManager().homeDirectoryForCurrentUser(), "/srv/someone");
    }
    const auto database = userDatabaseHomeDirectory(::getuid());
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        // Unset and empty must behave alike: both fall through to the database, and
        // homeDirectory() ends at "/" when that has no entry either.
        ScopedEnvironmentVariable home("HOME", value);
        EXPECT_EQ(UserHome::system().realHomeDirectory(), database);
        EXPECT_EQ(UserHome::system().homeDirectory(), database.value_or("/"));
    }
}

TEST(UserHomeTest, UnknownUsersHaveNoHome) {
    EXPECT_FALSE(userDatabaseHomeDirectory(static_cast<uid_t>(-2)).has_value());
    EXPECT_FALSE(userDatabaseName(static_cast<uid_t>(-2)).has_value());
    EXPECT_EQ(userDatabaseName(0), "root");
}

TEST(SystemLogTest, ACapturedLineKeepsItsChannelAndLevel) {
    // Installed first, so the line logged after the inner scope closes lands where the test can
    // inspect it.
    CapturingSystemLogSink outer;
    ScopedSystemLogSink outerScope(outer);
    CapturingSystemLogSink capture;
    const SystemLogger logger(std::string(diagnosticsLogSubsystem), "bookmark");
    {
        ScopedSystemLogSink scoped(capture);
        logger.error("[diag] first");
        logger.standard("[diag] second");
    }
    const std::vector<SystemLogEntry> expected = {
        {"dev.inkvault.diag", "bookmark", SystemLogLevel::error, "[diag] first"},
        {"dev.inkvault.diag", "bookmark", SystemLogLevel::standard, "[diag] second"},
    };
    EXPECT_EQ(capture.entries(), expected);
    // The scope ended: the sink before it is back.
    logger.standard("[diag] third");
    EXPECT_EQ(capture.entries().size(), 2u);
    EXPECT_EQ(outer.messages(), std::vector<std::string>{"[diag] third"});
}

}  // namespace
}  // namespace inkvault
