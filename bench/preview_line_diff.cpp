// The snapshot preview's line comparison beside GNU `diff` on the same two texts, at 600 × 600 and
// 6,000 × 6,000 lines.
//
//   bench_preview_line_diff [repetitions (default 7)]
//
// The texts are generated prose: the current text is the previous one with about 2 % of its lines
// reworded, 1 % removed, 1 % inserted and 1 % changed only in letter case or spacing; a tenth of the
// lines carry accented words and a few short headings repeat. Each figure is the median over the
// repetitions:
//   comparison  makeSnapshotPreviewContent on the two stored previews (split, keys, table, walk,
//               lines), called once per repetition inside one forked child, as a long-running
//               window calls it for each selected snapshot; its extra memory is the child's peak
//               resident memory less that of a child forked from the same state that makes only a
//               comparison of two lines;
//   diff        `diff previous current > /dev/null`, started as a program, timed from fork to exit,
//               with its peak resident memory; "diff floor" is `diff previous previous`, the same
//               start-up and reading of the files without differences to find.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <time.h>

#include "InkvaultApp/app/SnapshotPreviewContent.hpp"
#include "tests/support/ProgramRun.hpp"

namespace {

using namespace inkvault;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// ---- texts ------------------------------------------------------------------------------------

const char* const words[] = {"quarterly", "results", "revenue", "region", "growth", "budget",   "the",
                             "of",        "and",     "in",      "market", "team",   "forecast", "plan",
                             "customer",  "review",  "strong",  "sales",  "costs",  "product",  "we",
                             "expect",    "higher",  "margins", "next",   "year",   "project",  "risk"};
const char* const accentedWords[] = {"café", "résumé", "naïve", "Zürich", "señor", "déjà", "façade", "Ærø"};
const char* const headings[] = {"Summary", "Notes", "Action items", "Next steps", "Open questions"};

std::string proseLine(std::mt19937& random) {
    if (random() % 20 == 0) {
        return headings[random() % std::size(headings)];
    }
    const bool accented = random() % 10 == 0;
    const int count = 6 + static_cast<int>(random() % 9);
    std::string line;
    for (int k = 0; k < count; ++k) {
        line += k == 0 ? "" : " ";
        line += accented && k == count / 2 ? accentedWords[random() % std::size(accentedWords)]
                                           : words[random() % std::size(words)];
    }
    line[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(line[0])));
    return line + ".";
}

std::string reworded(std::mt19937& random, std::string line) {
    const auto space = line.find(' ', line.size() / 2);
    return line.substr(0, space == std::string::npos ? line.size() : space) + " " +
           words[random() % std::size(words)] + " revised.";
}

/// Letter case or spacing only: the same line to the comparison, a different one to `diff`.
std::string respaced(std::mt19937& random, std::string line) {
    if (random() % 2 == 0) {
        std::transform(line.begin(), line.end(), line.begin(),
                       [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
        return line;
    }
    const auto space = line.find(' ');
    return space == std::string::npos ? "  " + line : line.insert(space, "  ");
}

struct TextPair {
    std::string previous;
    std::string current;
};

TextPair textPair(std::size_t lineCount, unsigned seed) {
    std::mt19937 random(seed);
    TextPair pair;
    for (std::size_t k = 0; k < lineCount; ++k) {
        const std::string line = proseLine(random);
        pair.previous += line + "\n";
        const auto roll = random() % 100;
        if (roll < 2) {
            pair.current += reworded(random, line) + "\n";
        } else if (roll < 3) {
            // removed
        } else if (roll < 4) {
            pair.current += line + "\n" + proseLine(random) + "\n";
        } else if (roll < 5) {
            pair.current += respaced(random, line) + "\n";
        } else {
            pair.current += line + "\n";
        }
    }
    return pair;
}

SnapshotPreview storedPreview(const std::string& text) {
    SnapshotPreview preview;
    preview.kind = SnapshotPreviewKind::text;
    preview.plainText = text;
    preview.sourceFormat = SnapshotPreviewSourceFormat::docx;
    return preview;
}

// ---- measuring --------------------------------------------------------------------------------

/// Wall and processor time of one run and the peak resident memory of its process.
struct Figures {
    double wallMilliseconds = 0;
    double cpuMilliseconds = 0;
    double peakMiB = 0;
};

double threadCPUMilliseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

/// Runs `work` in a forked child, which sends back the figures it measured (a negative wall time
/// for a wrong result); the peak resident memory is the child's.
Figures inChild(const std::function<Figures()>& work) {
    const auto child = inkvault::testing::runInChild(work);
    if (child.run.exitCode != 0 || !child.result || child.result->wallMilliseconds < 0) {
        throw std::runtime_error("the measuring child failed");
    }
    Figures figures = *child.result;
    figures.peakMiB = static_cast<double>(child.run.peakKiB) / 1024.0;
    return figures;
}

/// `diff` with its output discarded; it exits with 1 when the files differ.
Figures diffRun(const fs::path& previous, const fs::path& current) {
    const auto run = inkvault::testing::runProgram({"diff", previous, current});
    if (run.exitCode != 0 && run.exitCode != 1) {
        throw std::runtime_error("diff failed");
    }
    return {run.wallSeconds * 1e3, run.cpuSeconds * 1e3, static_cast<double>(run.peakKiB) / 1024.0};
}

Figures medianFigures(const std::vector<Figures>& runs) {
    std::vector<double> wall;
    std::vector<double> cpu;
    std::vector<double> peak;
    for (const auto& run : runs) {
        wall.push_back(run.wallMilliseconds);
        cpu.push_back(run.cpuMilliseconds);
        peak.push_back(run.peakMiB);
    }
    return {median(wall), median(cpu), median(peak)};
}

Figures medianOfRuns(int repetitions, const std::function<Figures()>& run) {
    std::vector<Figures> runs;
    for (int k = 0; k < repetitions; ++k) {
        runs.push_back(run());
    }
    return medianFigures(runs);
}

void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    char folderTemplate[] = "/tmp/preview_line_diff.XXXXXX";
    if (::mkdtemp(folderTemplate) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path folder = folderTemplate;

    SnapshotRecord previousSnapshot;
    previousSnapshot.acceptedAt = Date(1'768'485'900);
    // A small comparison touches what every call uses (ICU's data and code, the date format), so that
    // the difference between the two children's peaks is what the large comparison itself holds.
    const auto smallComparison = [&] {
        (void)makeSnapshotPreviewContent(storedPreview("Caf\u00E9 au lait\nSecond"), previousSnapshot,
                                         storedPreview("cafe AU lait\nFirst"));
    };
    smallComparison();

    std::printf("Preview line comparison beside GNU diff, medians of %d runs (wall time, processor time)\n",
                repetitions);
    int status = 0;
    for (const std::size_t lineCount : {std::size_t{600}, std::size_t{6000}}) {
        const TextPair texts = textPair(lineCount, static_cast<unsigned>(lineCount));
        const fs::path previousFile = folder / "previous.txt";
        const fs::path currentFile = folder / "current.txt";
        writeFile(previousFile, texts.previous);
        writeFile(currentFile, texts.current);
        const SnapshotPreview previous = storedPreview(texts.previous);
        const SnapshotPreview current = storedPreview(texts.current);
        try {
            const Figures idle = medianOfRuns(repetitions, [&] {
                return inChild([&] {
                    smallComparison();
                    return Figures{};
                });
            });
            const Figures comparison = inChild([&] {
                smallComparison();
                std::vector<Figures> runs;
                for (int k = 0; k < repetitions; ++k) {
                    const auto start = SteadyClock::now();
                    const double cpuStart = threadCPUMilliseconds();
                    const auto content = makeSnapshotPreviewContent(current, previousSnapshot, previous);
                    runs.push_back(
                        {std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count(),
                         threadCPUMilliseconds() - cpuStart, 0});
                    if (content.mode != SnapshotPreviewDisplayMode::textChanges) {
                        return Figures{-1, 0, 0};
                    }
                }
                return medianFigures(runs);
            });
            const std::size_t shownLines =
                makeSnapshotPreviewContent(current, previousSnapshot, previous).lines.size();
            const Figures diff =
                medianOfRuns(repetitions, [&] { return diffRun(previousFile, currentFile); });
            const Figures floor =
                medianOfRuns(repetitions, [&] { return diffRun(previousFile, previousFile); });

            std::printf("\n%zu x %zu lines, %zu changed lines shown\n", lineCount,
                        snapshotPreviewLines(current.plainText).size(), shownLines);
            std::printf(
                "  comparison  %8.2f ms %8.2f ms   extra memory %5.1f MiB   (one call in a running "
                "process)\n",
                comparison.wallMilliseconds, comparison.cpuMilliseconds, comparison.peakMiB - idle.peakMiB);
            std::printf("  diff        %8.2f ms %8.2f ms   peak memory  %5.1f MiB   (whole process)\n",
                        diff.wallMilliseconds, diff.cpuMilliseconds, diff.peakMiB);
            std::printf(
                "  diff floor  %8.2f ms %8.2f ms   (diff of the previous file with itself: start-up and "
                "reading)\n",
                floor.wallMilliseconds, floor.cpuMilliseconds);
            std::printf("  comparison / diff: %.2fx wall, %.2fx processor",
                        comparison.wallMilliseconds / diff.wallMilliseconds,
                        comparison.cpuMilliseconds / std::max(diff.cpuMilliseconds, 0.001));
            const double diffWork = diff.cpuMilliseconds - floor.cpuMilliseconds;
            if (diffWork > 0.01) {
                std::printf("; / diff less its floor: %.2fx processor\n",
                            comparison.cpuMilliseconds / diffWork);
            } else {
                std::printf("; diff's own work is below the noise of its start-up\n");
            }
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%zu lines: %s\n", lineCount, error.what());
            status = 1;
        }
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return status;
}
