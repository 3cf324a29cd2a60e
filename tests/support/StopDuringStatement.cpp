/*
 * Builds a trigger that reads the endless view, and checks how work on another thread answers a
 * stop request. The worker's outcome comes back as text through a future, and its thread id
 * through a promise. The caller needs that id to interrupt the worker's statement when the token
 * alone does not end it.
 */
#include "tests/support/StopDuringStatement.hpp"

#include <chrono>
#include <exception>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/Errors.hpp"

namespace inkvault::testing {

using namespace std::chrono_literals;

std::string endlessTriggerScript(const std::string& name, const std::string& timing,
                                 const std::string& table) {
    return "CREATE TRIGGER " + name + " " + timing + " ON " + table + " BEGIN SELECT c FROM endless; END;";
}

std::string stopWhileRunning(MetadataStore& store, const std::function<void(std::stop_token)>& work) {
    std::stop_source stop;
    std::promise<std::thread::id> started;
    auto outcome = std::async(std::launch::async, [&]() -> std::string {
        started.set_value(std::this_thread::get_id());
        try {
            work(stop.get_token());
            return "finished";
        } catch (const CancellationError&) {
            return "cancelled";
        } catch (const std::exception& error) {
            return error.what();
        }
    });
    const std::thread::id worker = started.get_future().get();
    std::this_thread::sleep_for(500ms);
    stop.request_stop();
    if (outcome.wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "the stop request did not end the running statement";
        // The work may run another statement after an interrupted one, so the interrupt is
        // repeated until the future is ready; returning earlier would block in the future's
        // destructor.
        while (outcome.wait_for(10ms) != std::future_status::ready) {
            store.interrupt(worker);
        }
    }
    return outcome.get();
}

}  // namespace inkvault::testing
