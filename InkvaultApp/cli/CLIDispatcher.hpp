#pragma once

#include <functional>
#include <memory>
#include <stop_token>

#include "InkvaultApp/cli/CLICommand.hpp"
#include "InkvaultApp/cli/CLIEnvelopes.hpp"
#include "platform/ApplicationBundle.hpp"
#include "platform/Errors.hpp"

namespace inkvault {

class InkvaultContainer;

/// Makes the container of one command-line run, or throws why it cannot.
using CLIContainerFactory = std::function<std::shared_ptr<InkvaultContainer>()>;

/// `InkvaultContainer::makeDefault()`: the factory the time-out race hands to the dispatcher.
std::shared_ptr<InkvaultContainer> makeDefaultContainer();

/// A command whose work is not part of this build: it fails as "command_failed" rather than print
/// anything made up.
class CLICommandUnavailableError : public DomainError {
  public:
    explicit CLICommandUnavailableError(std::string_view command);
};

/// Runs one parsed command: takes the start instant on the continuous clock, makes the container
/// (through `makeContainer` when given, else the default one) before it looks at the command, so
/// every command fails when no container can be made, runs the command and returns its success
/// envelope (or a stream's lines). Every error passes through unchanged; the caller builds the
/// failure envelope. `stopToken` reaches the waits of the commands that wait.
CLIInvocationResult executeCLICommand(const CLIInvocation& invocation, const ApplicationBundle& bundle,
                                      bool bundledAppLaunch, const CLIContainerFactory& makeContainer = {},
                                      std::stop_token stopToken = {});

}  // namespace inkvault
