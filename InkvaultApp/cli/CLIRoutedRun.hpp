#pragma once

#include <string_view>

#include "InkvaultApp/cli/CLIActionEnvironment.hpp"
#include "InkvaultApp/cli/CLIHandlerEnvironment.hpp"
#include "InkvaultApp/cli/CLIRun.hpp"

namespace inkvault {

/// What one run of the handlers that need the broker or the recovery folders works with: the
/// handlers' environment of this process (desktop, terminal, clock, pauses), the framework through
/// the run's context, and the launch step and bookmarks of the source commands.
class CLIRoutedRun {
  public:
    explicit CLIRoutedRun(const CLIRun& run);

    /// Refers to this object: it must outlive the handler call it is passed to.
    CLIActionEnvironment environment();
    void ensureNoForegroundApp(std::string_view command) const { handler_.ensureNoForegroundApp(command); }

  private:
    const CLIRun& run_;
    CLIHandlerEnvironment handler_;
};

}  // namespace inkvault
