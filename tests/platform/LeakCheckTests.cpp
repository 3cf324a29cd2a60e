// The leak check of the sanitized build over a library opened at run time, as the program opens the
// window module (and with it Qt's thread-local storage). Under the address sanitizer the programs
// start with the project's default options (cmake/AddressSanitizerOptions.cpp); the test runs them
// with the options the test command gives, inherited from its own environment.
#include <future>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <link.h>

#include "InkvaultCore/model/TextEngine.hpp"
#include "platform/SHA256.hpp"
#include "tests/support/ProcessTestSupport.hpp"

namespace inkvault {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

testing::ProcessOutcome runLeakCheckProcess(int padding, bool leak = false) {
    std::vector<std::string> arguments{INKVAULT_THREAD_STORAGE_MODULE, std::to_string(padding)};
    if (leak) {
        arguments.emplace_back("leak");
    }
    return testing::runProcess(INKVAULT_LEAK_CHECK_PROCESS, arguments);
}

/// Whether each loaded object whose file name contains one of `names` has thread-local storage, by
/// the name found.
std::map<std::string, bool> threadStorageOfLoadedObjects(const std::vector<std::string>& names) {
    struct Search {
        const std::vector<std::string>& names;
        std::map<std::string, bool> found;
    } search{names, {}};
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto& state = *static_cast<Search*>(data);
            const std::string object = info->dlpi_name != nullptr ? info->dlpi_name : "";
            for (const auto& name : state.names) {
                if (object.find(name) == std::string::npos) {
                    continue;
                }
                bool hasStorage = false;
                for (int k = 0; k < info->dlpi_phnum; ++k) {
                    hasStorage = hasStorage || info->dlpi_phdr[k].p_type == PT_TLS;
                }
                state.found[name] = hasStorage;
            }
            return 0;
        },
        &search);
    return search.found;
}

TEST(LeakCheckTest, LibrariesTheCoreOpensAtRunTimeHaveNoThreadLocalStorage) {
    // The core opens these with dlopen on first use: the text module on the first text work, and
    // with it ICU; libcrypto on the first hash. Their thread-local storage would be allocated per
    // thread on first use, which the leak check of the sanitized build can misread.
    (void)textEngine().graphemeClusterCount("e\u0301");
    (void)SHA256::hash({});
    const std::vector<std::string> names{textModuleFileName, "libicuuc.so", "libicui18n.so", "libcrypto.so"};
    const auto found = threadStorageOfLoadedObjects(names);
    for (const auto& name : names) {
        ASSERT_TRUE(found.contains(name)) << name << " is not loaded";
        EXPECT_FALSE(found.at(name)) << name << " has thread-local storage";
    }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool leakCheckBuild = true;
#else
constexpr bool leakCheckBuild = false;
#endif

// The block takes the size class's next place with each padding allocation; 256 places step
// through every 16-byte offset of a page (the crash needed the offset 16). Each test tries one
// stretch of them, so that the stretches run side by side.
constexpr int leakCheckPlaces = 256;
constexpr int leakCheckStretch = 32;

class LeakCheckPlacesTest : public ::testing::TestWithParam<int> {};

TEST_P(LeakCheckPlacesTest, ThreadLocalStorageOfALibraryOpenedAtRunTimeMisleadsItAtNoPlaceOfTheHeap) {
    if (!leakCheckBuild) {
        GTEST_SKIP() << "the leak check runs in the address-sanitized build only";
    }
    constexpr int atOnce = 8;
    const int stretchStart = GetParam();
    for (int first = stretchStart; first < stretchStart + leakCheckStretch; first += atOnce) {
        std::vector<std::future<testing::ProcessOutcome>> runs;
        for (int padding = first; padding < first + atOnce; ++padding) {
            runs.push_back(
                std::async(std::launch::async, [padding] { return runLeakCheckProcess(padding); }));
        }
        for (int k = 0; k < atOnce; ++k) {
            const auto outcome = runs[k].get();
            ASSERT_EQ(outcome.status, 0) << "padding " << first + k << ":\n" << outcome.standardError;
            // What only the thread-local block holds is reachable, not a leak.
            ASSERT_THAT(outcome.standardError, Not(HasSubstr("LeakSanitizer"))) << "padding " << first + k;
        }
    }
}

/// A stretch's test is named after its first place.
std::string stretchName(const ::testing::TestParamInfo<int>& stretch) {
    return std::to_string(stretch.param);
}

INSTANTIATE_TEST_SUITE_P(FromPlace, LeakCheckPlacesTest,
                         ::testing::Range(0, leakCheckPlaces, leakCheckStretch), stretchName);

TEST(LeakCheckTest, StillReportsMemoryNothingHolds) {
    if (!leakCheckBuild) {
        GTEST_SKIP() << "the leak check runs in the address-sanitized build only";
    }
    const auto outcome = runLeakCheckProcess(0, true);
    EXPECT_NE(outcome.status, 0);
    EXPECT_THAT(outcome.standardError, HasSubstr("Direct leak of 4321 byte(s)"));
    EXPECT_THAT(outcome.standardError, Not(HasSubstr("1234 byte(s)")));
}

}  // namespace
}  // namespace inkvault
