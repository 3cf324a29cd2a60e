/*
 * Builds the storage fixture for repository tests, forces two writers to overlap, and makes
 * numbered identifiers. `interleave` orders its two threads with two promises: `written` lets the
 * contender start, `commit` lets the holder's transaction end.
 */
#include "tests/support/RepositoryTestSupport.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <future>
#include <stdexcept>
#include <thread>

#include "platform/FileManager.hpp"

namespace inkvault::testing {

RepositoryFixture::RepositoryFixture() {
    paths.prepareDirectories(FileManager::defaultManager());
    logger = std::make_shared<RuntimeDiagnosticsLogger>(paths.logsDirectory());
    storage = std::make_unique<MetadataStore>(paths.metadataDatabaseURL(), logger);
    raw = std::make_unique<RawDatabase>(paths.metadataDatabaseURL());
}

void interleave(MetadataStore& holderStore, const std::function<void()>& holder,
                const std::function<void()>& contender) {
    std::promise<void> written;
    std::promise<void> commit;
    std::exception_ptr holderError;
    std::exception_ptr contenderError;

    std::thread holding([&] {
        // Tells the handler below whether `written` is already set. Without a value the caller
        // would wait forever after an early failure of the holder; a second one would throw out of
        // the thread and end the test process.
        bool signalled = false;
        try {
            holderStore.withImmediateTransaction([&] {
                holder();
                signalled = true;
                written.set_value();
                commit.get_future().wait();
            });
        } catch (...) {
            holderError = std::current_exception();
            if (!signalled) {
                written.set_value();
            }
        }
    });
    written.get_future().wait();
    std::thread contending([&] {
        try {
            contender();
        } catch (...) {
            contenderError = std::current_exception();
        }
    });
    // Gives the contender time to reach the database while the holder's transaction is still open.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    commit.set_value();
    holding.join();
    contending.join();
    // Rethrown only after both joins; when both sides failed, the holder's error wins.
    if (holderError) {
        std::rethrow_exception(holderError);
    }
    if (contenderError) {
        std::rethrow_exception(contenderError);
    }
}

UUID uuidNumber(int number) {
    // 36 characters and the closing null; 42 ends in "000000000042".
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-0000-0000-%012d", number);
    const auto id = UUID::fromString(text);
    if (!id) {
        throw std::invalid_argument("bad identifier number");
    }
    return *id;
}

}  // namespace inkvault::testing
