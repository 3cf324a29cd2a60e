// The text module: the core's text work (`TextEngine`) over ICU. The only code that uses ICU; the
// core loads it the first time text work needs it (see TextEngine.hpp).
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/numfmt.h>
#include <unicode/regex.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include "InkvaultCore/model/TextEngine.hpp"

namespace inkvault {
namespace {

// `generalCategory` casts ICU's value straight to `GeneralCategory`, so both enumerations must
// number their categories alike; a shift at one of these three stops the build.
static_assert(static_cast<int>(GeneralCategory::nonSpacingMark) == U_NON_SPACING_MARK);
static_assert(static_cast<int>(GeneralCategory::spaceSeparator) == U_SPACE_SEPARATOR);
static_assert(static_cast<int>(GeneralCategory::finalPunctuation) == U_FINAL_PUNCTUATION);
// A group mask has the bit `1 << category` set for each of its categories: the marks are
// categories 6 to 8, which gives 0x1C0.
static_assert(categories::letter == U_GC_L_MASK && categories::mark == U_GC_M_MASK &&
              categories::number == U_GC_N_MASK && categories::separator == U_GC_Z_MASK &&
              categories::punctuation == U_GC_P_MASK && categories::symbol == U_GC_S_MASK);

/// Throws for a failed ICU call: `std::bad_alloc` when ICU ran out of memory, otherwise a
/// `std::runtime_error` naming the operation and ICU's error.
void checkStatus(UErrorCode status, const char* operation) {
    if (status == U_MEMORY_ALLOCATION_ERROR) {
        throw std::bad_alloc();
    }
    // `U_FAILURE` holds for codes above zero only; ICU's warnings are negative and pass as
    // success.
    if (U_FAILURE(status)) {
        throw std::runtime_error(std::string(operation) + " failed: " + u_errorName(status));
    }
}

// Copies the text, so the result does not depend on the view's storage. The length counts UTF-16
// units.
icu::UnicodeString unicode(std::u16string_view text) {
    return icu::UnicodeString(text.data(), static_cast<int32_t>(text.size()));
}

// The length is passed because ICU's buffer need not end in a NUL.
std::u16string utf16(const icu::UnicodeString& text) {
    return std::u16string(text.getBuffer(), static_cast<std::size_t>(text.length()));
}

// An unpaired surrogate, which UTF-8 cannot express, comes out as U+FFFD.
std::string utf8(const icu::UnicodeString& text) {
    std::string result;
    text.toUTF8String(result);
    return result;
}

// The compiled pattern is not changed after construction, and each call makes its own matcher,
// which holds all the state of a match. That is what lets threads share one object through its
// const methods.
class ICURegex final : public CompiledRegex {
  public:
    ICURegex(std::u16string_view pattern, bool caseInsensitive) {
        UParseError parseError{};
        UErrorCode status = U_ZERO_ERROR;
        // `parseError` is an argument this overload demands; the outcome is taken from `status`
        // alone. An invalid pattern therefore makes the constructor throw, and no object without a
        // usable pattern exists.
        pattern_.reset(icu::RegexPattern::compile(
            unicode(pattern), caseInsensitive ? UREGEX_CASE_INSENSITIVE : 0, parseError, status));
        checkStatus(status, "compiling a regular expression");
    }

    std::u16string replacing(std::u16string_view text, std::u16string_view replacement,
                             bool all) const override {
        // The matcher refers to this string instead of copying it, so it has to be a named local
        // that outlives the matcher.
        const icu::UnicodeString subject = unicode(text);
        auto matcher = matcherFor(subject);
        UErrorCode status = U_ZERO_ERROR;
        // The replacement follows ICU's syntax: `$1` inserts a group and a backslash escapes. With
        // the pattern `(a)(b)`, `$2$1` turns "ab" into "ba". Text without a match comes back
        // unchanged.
        const icu::UnicodeString result = all ? matcher->replaceAll(unicode(replacement), status)
                                              : matcher->replaceFirst(unicode(replacement), status);
        checkStatus(status,
                    all ? "replacing regular expression matches" : "replacing a regular expression match");
        return utf16(result);
    }

    bool hasMatch(std::u16string_view text) const override {
        const icu::UnicodeString subject = unicode(text);
        auto matcher = matcherFor(subject);
        UErrorCode status = U_ZERO_ERROR;
        // Searches from index 0 for a match anywhere; the pattern need not cover the whole text.
        const bool found = matcher->find(0, status);
        checkStatus(status, "matching a regular expression");
        return found;
    }

  private:
    std::unique_ptr<icu::RegexMatcher> matcherFor(const icu::UnicodeString& text) const {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(text, status));
        checkStatus(status, "matching a regular expression");
        // 0 lifts ICU's cap on the memory for backtracking. With the default cap, a pattern that
        // backtracks a lot over long text would end in a stack overflow status, which
        // `checkStatus` throws.
        matcher->setStackLimit(0, status);
        checkStatus(status, "matching a regular expression");
        return matcher;
    }

    std::unique_ptr<icu::RegexPattern> pattern_;
};

// `utext_openUTF8` allocates the `UText` when it is given null, and such a text must be released
// by `utext_close`, not `delete`.
struct TextCloser {
    void operator()(UText* text) const { utext_close(text); }
};

// The module keeps no state per thread: a library opened at run time gets its thread-local
// storage allocated on each thread's first use, and the leak checker of the sanitized builds
// misreads such blocks (see docs/ARCHITECTURE.md). What is worth keeping between calls is kept
// once, behind a mutex.

/// Character break iterators, one lent to each call and taken back after it: threads that measure
/// text at once never share one, and one is made (a clone of ICU's cached rules) only when every
/// iterator made so far is lent out.
class CharacterIterators {
    // The deleter of a lease: the iterator goes back to the pool instead of being destroyed.
    // `unique_ptr` does not call it for null, so a failed lease adds nothing. The pool must
    // outlive its leases.
    struct GiveBack {
        CharacterIterators* owner;
        void operator()(icu::BreakIterator* iterator) const { owner->giveBack(iterator); }
    };

  public:
    using Lease = std::unique_ptr<icu::BreakIterator, GiveBack>;

    /// An iterator set to `text`, which `utext` keeps open (declare it before the lease); null when
    /// ICU cannot make one.
    Lease lend(std::string_view text, std::unique_ptr<UText, TextCloser>& utext) {
        std::unique_ptr<icu::BreakIterator> iterator;
        {
            // Held for the pool access alone, so making an iterator or setting its text does not
            // block other threads.
            const std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                iterator = std::move(idle_.back());
                idle_.pop_back();
            }
        }
        UErrorCode status = U_ZERO_ERROR;
        if (!iterator) {
            iterator.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
            if (U_FAILURE(status) || !iterator) {
                return Lease(nullptr, GiveBack{this});
            }
        }
        // From here the lease owns the iterator, so a failure below still returns it to the pool.
        Lease lease(iterator.release(), GiveBack{this});
        // The UTF-8 is read in place, so `text` must stay alive as long as the lease, and the
        // iterator's boundaries are byte offsets into it.
        utext.reset(utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
        if (U_SUCCESS(status)) {
            // An iterator from the pool still refers to its previous caller's text until this call
            // replaces it.
            lease->setText(utext.get(), status);
        }
        if (U_FAILURE(status)) {
            lease.reset();
        }
        return lease;
    }

  private:
    // Since a new iterator is made only when none is idle, the pool grows to the largest number
    // lent at once; it does not shrink.
    void giveBack(icu::BreakIterator* iterator) {
        std::unique_ptr<icu::BreakIterator> owned(iterator);
        const std::lock_guard lock(mutex_);
        idle_.push_back(std::move(owned));
    }

    std::mutex mutex_;
    std::vector<std::unique_ptr<icu::BreakIterator>> idle_;  // guarded by mutex_
};

/// The formatters of skeletons, one per locale, time zone and skeleton. Making one (its pattern
/// generator above all) costs far more than formatting, and a list formats a date per row. A
/// formatter is not safe to use from two threads at once, so formatting holds the mutex.
class SkeletonFormats {
  public:
    /// The date formatted by `skeleton` in the default locale and time zone; empty when ICU cannot
    /// make the formatter.
    std::string format(double secondsSince1970, const char* skeleton) {
        // Locale and zone are read anew on each call, so after a change of either the key differs
        // and a matching formatter is used.
        const icu::Locale locale = icu::Locale::getDefault();
        const std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
        icu::UnicodeString zoneID;
        zone->getID(zoneID);
        // For example "en_US|Europe/Paris|yMMMd".
        const std::string key = std::string(locale.getName()) + '|' + utf8(zoneID) + '|' + skeleton;
        // Taken before the lookup and held to the end, so two threads missing the same key cannot
        // both make its formatter.
        const std::lock_guard lock(mutex_);
        auto found = formats_.find(key);
        if (found == formats_.end()) {
            auto made = make(locale, skeleton);
            if (!made) {
                // A failure is not stored, so the next call with this key tries again.
                return {};
            }
            found = formats_.emplace(key, std::move(made)).first;
        }
        icu::UnicodeString text;
        // ICU's dates count milliseconds since 1970: 1.5 seconds become 1500.0.
        found->second->format(static_cast<UDate>(secondsSince1970 * 1000.0), text);
        return utf8(text);
    }

  private:
    // The time zone is not passed on: `SimpleDateFormat` adopts the default zone at the moment it
    // is made and keeps it. This is why the zone's ID has to be part of the cache key.
    static std::unique_ptr<icu::SimpleDateFormat> make(const icu::Locale& locale, const char* skeleton) {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::DateTimePatternGenerator> generator(
            icu::DateTimePatternGenerator::createInstance(locale, status));
        if (U_FAILURE(status)) {
            return nullptr;
        }
        // A skeleton names the wanted fields, not their order; the generator arranges them for the
        // locale. "yMMMd" becomes "MMM d, y" in US English and "d MMM y" in French.
        const icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString(skeleton), status);
        if (U_FAILURE(status)) {
            return nullptr;
        }
        auto format = std::make_unique<icu::SimpleDateFormat>(pattern, locale, status);
        // Without `std::move` the conditional would have to copy the `unique_ptr`, which does not
        // compile.
        return U_SUCCESS(status) ? std::move(format) : nullptr;
    }

    std::mutex mutex_;
    // Entries are never removed, so the map holds one formatter for each key met.
    std::map<std::string, std::unique_ptr<icu::SimpleDateFormat>> formats_;  // guarded by mutex_
};

// `kNone` leaves out that half, the date or the time, of the formatted text.
icu::DateFormat::EStyle icuStyle(DateStyle style) {
    switch (style) {
        case DateStyle::none:
            return icu::DateFormat::kNone;
        case DateStyle::medium:
            return icu::DateFormat::kMedium;
        case DateStyle::shortStyle:
            return icu::DateFormat::kShort;
    }
    // Reached only by a value outside the cases above. As the switch has no default label,
    // compilers can warn when an enumerator is added and not handled.
    return icu::DateFormat::kNone;
}

// Failures are reported in two ways: methods with a plain string result that go through
// `checkStatus` throw, while those returning an optional give no value when ICU reports an error.
// The const methods may run on several threads because the two mutable members lock for
// themselves.
class ICUTextEngine final : public TextEngine {
  public:
    std::u16string lowercased(std::u16string_view text, TextLocale locale) const override {
        icu::UnicodeString result = unicode(text);
        // The locale matters for some letters: "I" becomes "i" under root but dotless "ı" under a
        // Turkish default. The length can change too, as "İ" becomes two code points under root.
        result.toLower(locale == TextLocale::root ? icu::Locale::getRoot() : icu::Locale::getDefault());
        return utf16(result);
    }

    std::u16string caseFolded(std::u16string_view text, bool turkic) const override {
        icu::UnicodeString result = unicode(text);
        // The Turkic option folds "I" to "ı" and "İ" to "i"; the default folds "I" to "i" and "İ"
        // to "i" plus U+0307. Strings are comparable only when folded with the same option.
        result.foldCase(turkic ? U_FOLD_CASE_EXCLUDE_SPECIAL_I : U_FOLD_CASE_DEFAULT);
        return utf16(result);
    }

    std::u16string decomposed(std::u16string_view text) const override {
        UErrorCode status = U_ZERO_ERROR;
        // Canonical decomposition: U+00E9 becomes "e" followed by U+0301, while a compatibility
        // character such as the "ﬁ" ligature stays whole.
        const icu::UnicodeString result = nfd().normalize(unicode(text), status);
        checkStatus(status, "decomposing text");
        return utf16(result);
    }

    std::optional<std::string> composedUTF8(std::string_view text) const override {
        // Loaded on the first call, and the outcome is kept either way: after a failed load every
        // later call returns no value. `nfd` differs, as its initialiser throws and so runs again
        // on the next call.
        static const icu::Normalizer2* const normalizer = [] {
            UErrorCode status = U_ZERO_ERROR;
            const icu::Normalizer2* instance = icu::Normalizer2::getNFCInstance(status);
            return U_SUCCESS(status) ? instance : nullptr;
        }();
        if (normalizer == nullptr) {
            return std::nullopt;
        }
        UErrorCode status = U_ZERO_ERROR;
        std::string result;
        // The input's size is only a hint for reserving space; the result may be shorter or
        // longer.
        icu::StringByteSink<std::string> sink(&result, static_cast<int32_t>(text.size()));
        normalizer->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
                                  nullptr, status);
        return U_SUCCESS(status) ? std::optional(std::move(result)) : std::nullopt;
    }

    GeneralCategory generalCategory(char32_t c) const override {
        return static_cast<GeneralCategory>(u_charType(static_cast<UChar32>(c)));
    }

    std::uint8_t combiningClass(char32_t c) const override {
        // 0 for base characters, and for example 230 for U+0301, a mark placed above.
        return u_getCombiningClass(static_cast<UChar32>(c));
    }

    bool isNumeric(char32_t c) const override {
        // Wider than the decimal digits: "½" and the Roman numeral "Ⅷ" have a numeric type as
        // well.
        return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
    }

    // Tests the Unicode White_Space property, which includes the no-break space U+00A0; ICU's
    // `u_isWhitespace` excludes it.
    bool isWhiteSpace(char32_t c) const override { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

    // Maps one code point to one, whatever the locale, so U+0130 gives a plain "i" here, while
    // `lowercased` under root gives two code points.
    char32_t simpleLowercase(char32_t c) const override {
        return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
    }

    std::unique_ptr<CompiledRegex> compiledRegex(std::u16string_view pattern,
                                                 bool caseInsensitive) const override {
        return std::make_unique<ICURegex>(pattern, caseInsensitive);
    }

    std::optional<std::size_t> graphemeClusterCount(std::string_view text) const override {
        // Locals are destroyed in reverse order, so the iterator is given back before its text is
        // closed.
        std::unique_ptr<UText, TextCloser> utext;
        const auto iterator = characterIterators_.lend(text, utext);
        if (!iterator) {
            return std::nullopt;
        }
        std::size_t clusters = 0;
        // Moves to the boundary at 0, which is not counted; each later boundary ends one cluster.
        // "e", U+0301, "x" has boundaries at bytes 3 and 4, hence 2 clusters. Empty text gives 0.
        iterator->first();
        while (iterator->next() != icu::BreakIterator::DONE) {
            ++clusters;
        }
        return clusters;
    }

    std::optional<std::size_t> graphemeClusterPrefixEnd(std::string_view text,
                                                        std::size_t limit) const override {
        std::unique_ptr<UText, TextCloser> utext;
        const auto iterator = characterIterators_.lend(text, utext);
        if (!iterator) {
            return std::nullopt;
        }
        // With a limit of 0 the loop is skipped and the boundary stays 0, the end of an empty
        // prefix.
        std::int32_t boundary = iterator->first();
        for (std::size_t k = 0; k < limit; ++k) {
            boundary = iterator->next();
            if (boundary == icu::BreakIterator::DONE) {
                return noLimit;
            }
        }
        // Looks one cluster further, to tell a text of exactly `limit` clusters from a longer one.
        // "abc" with limit 3 gives `noLimit`; with limit 2 the boundary is 2, a further one
        // exists, and 2 is returned. `boundary` is not updated here, because it is the answer.
        if (iterator->next() == icu::BreakIterator::DONE) {
            return noLimit;
        }
        return static_cast<std::size_t>(boundary);
    }

    // The language code alone, "en" for en_US.
    std::string defaultLanguage() const override { return icu::Locale::getDefault().getLanguage(); }

    std::string formattedDateBySkeleton(double secondsSince1970, const char* skeleton) const override {
        return skeletonFormats_.format(secondsSince1970, skeleton);
    }

    std::optional<std::string> formattedDate(double secondsSince1970, DateStyle date,
                                             DateStyle time) const override {
        // Made afresh for each call and not shared, so it needs no lock and follows the current
        // default locale and time zone.
        const std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateTimeInstance(
            icuStyle(date), icuStyle(time), icu::Locale::getDefault()));
        if (!format) {
            return std::nullopt;
        }
        UErrorCode status = U_ZERO_ERROR;
        icu::UnicodeString text;
        format->format(secondsSince1970 * 1000.0, text, status);
        return U_SUCCESS(status) ? std::optional(utf8(text)) : std::nullopt;
    }

    std::optional<std::string> formattedDecimal(double value, int maximumFractionDigits) const override {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createInstance(status));
        if (U_FAILURE(status)) {
            return std::nullopt;
        }
        // With no minimum, trailing zeros are dropped: for a maximum of 2 in US English, 1234.5
        // gives "1,234.5" and 1234 gives "1,234".
        format->setMinimumFractionDigits(0);
        format->setMaximumFractionDigits(maximumFractionDigits);
        format->setGroupingUsed(true);
        icu::UnicodeString text;
        format->format(value, text);
        return utf8(text);
    }

  private:
    /// ICU's NFD normalizer, loaded once (thread-safe static initialisation, so threads that first
    /// meet it together never race on ICU's own lazy loading).
    static const icu::Normalizer2& nfd() {
        static const icu::Normalizer2* const normalizer = [] {
            UErrorCode status = U_ZERO_ERROR;
            const icu::Normalizer2* instance = icu::Normalizer2::getNFDInstance(status);
            // Throwing leaves the static uninitialised, so a failed load is tried again by the
            // next caller and no null pointer is kept.
            checkStatus(status, "loading the NFD normalizer");
            return instance;
        }();
        return *normalizer;
    }

    // Mutable because const methods lend iterators and add formatters; each member guards its
    // state with its own mutex.
    mutable CharacterIterators characterIterators_;
    mutable SkeletonFormats skeletonFormats_;
};

}  // namespace
}  // namespace inkvault

// C linkage keeps the symbol's name unmangled and default visibility exports it, so it can be
// looked up by name once the library is opened. The engine is built on the first call,
// thread-safely, and each call returns the same pointer. The module owns it; callers must not
// delete it.
extern "C" __attribute__((visibility("default"))) const inkvault::TextEngine* inkvaultTextEngine() {
    static const inkvault::ICUTextEngine engine;
    return &engine;
}
