/*
 * Writes and reads small control files whole, through streams that report failure without
 * throwing.
 */
#include "tests/support/ControlGroupFiles.hpp"

#include <fstream>
#include <sstream>

namespace inkvault::testing {

bool writeControl(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file);
    out << text;
    // Pushes the buffered text to the kernel now, so a refusal shows in the result.
    out.flush();
    return static_cast<bool>(out);
}

std::string readControl(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace inkvault::testing
