#include "InkvaultApp/cli/CLIJSONWriter.hpp"

#include <cmath>

#include "platform/ISO8601.hpp"

namespace inkvault {

namespace {

constexpr std::size_t indentStep = 2;

/// nlohmann writes a number that is not finite as null, which would silently change the value.
void requireFiniteNumbers(const nlohmann::json& value) {
    if (value.is_number_float()) {
        if (!std::isfinite(value.get<double>())) {
            throw CLIJSONEncodingError("The result holds a number that is not finite and has no JSON form.");
        }
    } else if (value.is_structured()) {
        for (const auto& element : value) {
            requireFiniteNumbers(element);
        }
    }
}

/// Printable ASCII other than the quote and the backslash: the bytes nlohmann's writer copies as
/// they are, whatever its settings.
bool isPlainText(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; });
}

}  // namespace

std::string CLIJSONWriter::finish() && {
    text_ += '\n';
    return std::move(text_);
}

void CLIJSONWriter::open(char bracket) {
    text_ += bracket;
    empty_.push_back(true);
}

void CLIJSONWriter::close(char bracket) {
    const bool wasEmpty = empty_.back();
    empty_.pop_back();
    if (!wasEmpty && pretty_) {
        text_ += '\n';
        text_.append(indentStep * empty_.size(), ' ');
    }
    text_ += bracket;
}

void CLIJSONWriter::nextElement() {
    if (empty_.back()) {
        empty_.back() = false;
        if (pretty_) {
            text_ += '\n';
        }
    } else {
        text_ += pretty_ ? ",\n" : ",";
    }
    if (pretty_) {
        text_.append(indentStep * empty_.size(), ' ');
    }
}

void CLIJSONWriter::nextMember(std::string_view key) {
    nextElement();
    writeText(key);
    text_ += pretty_ ? ": " : ":";
}

void CLIJSONWriter::writeText(std::string_view text) {
    if (isPlainText(text)) {
        text_ += '"';
        text_ += text;
        text_ += '"';
    } else {
        writeDocument(nlohmann::json(std::string(text)));
    }
}

void CLIJSONWriter::writeNumber(double value) {
    writeDocument(nlohmann::json(value));
}

void CLIJSONWriter::writeDate(const Date& date) {
    writeText(formatISO8601Exact(date));
}

void CLIJSONWriter::writeDocument(const nlohmann::json& document) {
    requireFiniteNumbers(document);
    std::string written = document.dump(pretty_ ? static_cast<int>(indentStep) : -1, ' ',
                                        /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
    // nlohmann writes the value as a document of its own, at depth 0. Pretty-printed, each of its line
    // breaks starts one of its own lines (a text holds none: it writes them as \n), and every such line
    // moves to the current depth.
    const std::size_t depthIndent = indentStep * empty_.size();
    if (depthIndent == 0 || !document.is_structured()) {
        if (text_.empty()) {
            text_ = std::move(written);
        } else {
            text_ += written;
        }
        return;
    }
    std::size_t lineStart = 0;
    for (std::size_t lineBreak = written.find('\n'); lineBreak != std::string::npos;
         lineBreak = written.find('\n', lineStart)) {
        text_.append(written, lineStart, lineBreak + 1 - lineStart);
        text_.append(depthIndent, ' ');
        lineStart = lineBreak + 1;
    }
    text_.append(written, lineStart);
}

}  // namespace inkvault
