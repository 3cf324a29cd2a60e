#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace inkvault {

/// The text of an SQL statement or script. It can only be made from string literals, joined with
/// `+` or from `placeholders(n)`, so nothing from outside can ever become part of a statement:
/// values always travel as `?` parameters.
///
///     store.query("SELECT * FROM snapshot WHERE id = ?;", {toSQLiteValue(id)});
///     store.execute(SQLText("DELETE FROM snapshot WHERE id IN (") + SQLText::placeholders(ids.size()) +
///     ");",
///                   bindings);
class SQLText {
  public:
    template <std::size_t N>
    consteval SQLText(const char (&literal)[N]) : text_(literal, N - 1) {}  // NOLINT: implicit on purpose

    /// "?, ?, ?" with `count` parameters (empty for 0).
    static SQLText placeholders(std::size_t count) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i) {
            text += i == 0 ? "?" : ", ?";
        }
        return SQLText(std::make_shared<const std::string>(std::move(text)));
    }

    friend SQLText operator+(const SQLText& lhs, const SQLText& rhs) {
        std::string text;
        text.reserve(lhs.text_.size() + rhs.text_.size());
        text += lhs.text_;
        text += rhs.text_;
        return SQLText(std::make_shared<const std::string>(std::move(text)));
    }

    std::string_view text() const { return text_; }

  private:
    explicit SQLText(std::shared_ptr<const std::string> joined)
        : text_(*joined), joined_(std::move(joined)) {}

    std::string_view text_;
    std::shared_ptr<const std::string> joined_;  // owns the text of a joined statement
};

}  // namespace inkvault
