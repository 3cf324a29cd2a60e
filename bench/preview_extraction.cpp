// Preview extraction of generated Word, Excel, PowerPoint and RTF documents, beside `unzip -p` and
// `docx2txt` on the same files, in milliseconds per file. `unzip -p` writes "word/document.xml" of a
// Word file and every entry of the other packages; `docx2txt` reads Word files only. A program that
// fails on any file shows "failed" in place of its figure.
//
//   bench_preview_extraction [documents per set (default 40)] [repetitions (default 5)]
//
// Each figure is the median over the repetitions of the mean time per file of one pass over a set.
// The extractor works on bytes already in memory (as the snapshot ingestor calls it); the two
// programs read the files and are started once per file, as a person or script would run them.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "InkvaultCore/capture/PreviewExtractor.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/support/ZipWriter.hpp"

// Builds documents of random words in memory, writes each to a temporary folder and times three
// readers on them, printing one table row per set. A table in main pairs each set with its
// generator and with flags that decide which outside programs apply. For each set main fills two
// parallel lists, the bytes and the paths: the extractor is timed on the first, the spawned
// programs on the second. Both kinds of timing go through the same median helper, so the columns
// are comparable. One random generator runs through all sets in order, so the documents depend on
// that order and on the number per set.
extern char** environ;

namespace {

using namespace inkvault;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// All plain lower-case words, so they need no escaping in XML or RTF; a word added here with a
// brace or backslash would break the RTF documents.
const char* const words[] = {"quarterly", "results", "revenue", "region",   "growth",  "budget", "the",
                             "of",        "and",     "in",      "forecast", "market",  "team",   "plan",
                             "customer",  "review",  "strong",  "sales",    "product", "costs"};

// Takes the generator's raw output modulo the 20 words rather than a standard distribution. The
// output of mt19937 is fixed by the C++ standard while that of the distributions is not, so a seed
// gives the same text with every library. A wordCount of 0 gives an empty string and leaves the
// generator untouched.
std::string sentence(std::mt19937& random, int wordCount) {
    std::string text;
    for (int i = 0; i < wordCount; ++i) {
        if (i > 0) {
            text += ' ';
        }
        text += words[random() % std::size(words)];
    }
    return text;
}

// Escapes the two characters that cannot stand literally in XML text; quotes need no escape, since
// the result goes between tags and not into an attribute.
std::string xmlEscaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : std::string(1, c);
    }
    return out;
}

// A Word package with `paragraphs` paragraphs of several runs each, as Word writes them.
Bytes wordDocument(std::mt19937& random, int paragraphs) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document "
        "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
    for (int p = 0; p < paragraphs; ++p) {
        xml +=
            "<w:p w:rsidR=\"00A1B2C3\"><w:pPr><w:pStyle w:val=\"Normal\"/><w:spacing "
            "w:after=\"120\"/></w:pPr>";
        // Three runs of 8 words make 24 words a paragraph, so the set of 60 paragraphs holds 1,440
        // words a file and the set of 4,000 holds 96,000.
        for (int r = 0; r < 3; ++r) {
            xml +=
                "<w:r><w:rPr><w:rFonts w:ascii=\"Calibri\"/><w:sz w:val=\"22\"/></w:rPr><w:t "
                "xml:space=\"preserve\">" +
                xmlEscaped(sentence(random, 8)) + " </w:t></w:r>";
        }
        xml += "</w:p>";
    }
    xml += "<w:sectPr><w:pgSz w:w=\"12240\" w:h=\"15840\"/></w:sectPr></w:body></w:document>";
    testing::ZipWriter zip;
    zip.add("[Content_Types].xml", "<?xml version=\"1.0\"?><Types/>");
    zip.add("_rels/.rels", "<?xml version=\"1.0\"?><Relationships/>");
    // The part that carries the text. Its name must stay the same as the one main passes to
    // entryData and to unzip.
    zip.add("word/document.xml", xml);
    zip.add("word/styles.xml", "<?xml version=\"1.0\"?><w:styles/>");
    zip.add("docProps/app.xml", "<?xml version=\"1.0\"?><Properties/>");
    return zip.build();
}

// Column A of each sheet holds references into one shared string table and column B plain numbers,
// so a cell's text can only be found by joining two parts of the package. With 3 sheets of 300
// rows, 900 cells refer to the same 300 strings.
Bytes excelWorkbook(std::mt19937& random, int sheets, int rows) {
    testing::ZipWriter zip;
    zip.add("[Content_Types].xml", "<?xml version=\"1.0\"?><Types/>");
    zip.add("xl/workbook.xml", "<workbook/>");
    std::string strings = "<sst>";
    for (int i = 0; i < rows; ++i) {
        strings += "<si><t>" + sentence(random, 4) + "</t></si>";
    }
    zip.add("xl/sharedStrings.xml", strings + "</sst>");
    for (int s = 1; s <= sheets; ++s) {
        std::string sheet = "<worksheet><sheetData>";
        for (int r = 1; r <= rows; ++r) {
            // Rows count from 1 but shared strings from 0, hence r - 1: row 1 refers to string 0
            // and row 300 to string 299, the last one in the table.
            sheet += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\" t=\"s\"><v>" +
                     std::to_string(r - 1) + "</v></c><c r=\"B" + std::to_string(r) + "\"><v>" +
                     std::to_string(random() % 100000) + "</v></c></row>";
        }
        zip.add("xl/worksheets/sheet" + std::to_string(s) + ".xml", sheet + "</sheetData></worksheet>");
    }
    return zip.build();
}

// Each slide is a part of its own with three shapes of 7 words, so 20 slides spread 420 words over
// 20 entries.
Bytes powerPointPresentation(std::mt19937& random, int slides) {
    testing::ZipWriter zip;
    zip.add("[Content_Types].xml", "<?xml version=\"1.0\"?><Types/>");
    zip.add("ppt/presentation.xml", "<p:presentation/>");
    for (int s = 1; s <= slides; ++s) {
        std::string slide = "<p:sld><p:cSld><p:spTree>";
        for (int shape = 0; shape < 3; ++shape) {
            slide += "<p:sp><p:txBody><a:bodyPr/><a:p><a:r><a:rPr lang=\"en-US\"/><a:t>" +
                     sentence(random, 7) + "</a:t></a:r></a:p></p:txBody></p:sp>";
        }
        zip.add("ppt/slides/slide" + std::to_string(s) + ".xml", slide + "</p:spTree></p:cSld></p:sld>");
    }
    return zip.build();
}

Bytes rtfDocument(std::mt19937& random, int paragraphs) {
    std::string rtf =
        "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Calibri;}}{\\*\\generator Riched20 10.0;}\\viewkind4\\uc1";
    for (int p = 0; p < paragraphs; ++p) {
        // The space after \fs22 ends the control word and is not part of the text. The \'e9 is a
        // hexadecimal character escape, so each paragraph also makes a reader decode a character
        // outside ASCII.
        rtf += "\\pard\\sa200\\sl276\\slmult1\\f0\\fs22 " + sentence(random, 20) + " caf\\'e9\\par\n";
    }
    return bytesOf(rtf + "}");
}

// isPackage lets unzip run on the set; isWord lets docx2txt run, narrows unzip to one entry and
// fills the XML size column. A set that leaves both false, as the RTF one does, is timed with the
// extractor alone.
struct DocumentSet {
    std::string name;
    std::string extension;
    std::function<Bytes(std::mt19937&)> make;
    bool isWord = false;
    bool isPackage = false;
};

// Runs the program with stdout and stderr sent to /dev/null; false when it cannot be run.
bool runQuietly(const std::vector<std::string>& arguments) {
    // The pointers borrow from the strings in `arguments`, which outlive the call. The const_cast
    // is there only for the parameter type of posix_spawnp, and the list must end with a null
    // pointer.
    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // Searches PATH for the program and hands on this process's environment. Errors come back as
    // the return value, not through errno.
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return false;
    }
    int status = 0;
    // A signal can interrupt the wait before the child has ended; waiting again keeps the whole
    // run of the child inside the measured time.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal counts as failed, as does one that exits with a status other than
    // 0.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool available(const std::string& program) {
    for (const char* directory : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        if (::access((fs::path(directory) / program).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

// The median over `repetitions` of the mean milliseconds per file of `pass` over `count` files.
double medianMillisecondsPerFile(int repetitions, std::size_t count, const std::function<void()>& pass) {
    std::vector<double> samples;
    for (int i = 0; i < repetitions; ++i) {
        const auto start = Clock::now();
        pass();
        const std::chrono::duration<double, std::milli> elapsed = Clock::now() - start;
        samples.push_back(elapsed.count() / static_cast<double>(count));
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// The figure of a program run over every file: none when it was not run, NaN when a run failed.
std::optional<double> programTime(
    bool run, int repetitions, const std::vector<std::string>& paths,
    const std::function<std::vector<std::string>(const std::string&)>& command) {
    if (!run) {
        return std::nullopt;
    }
    bool failed = false;
    const double time = medianMillisecondsPerFile(repetitions, paths.size(), [&] {
        for (const auto& path : paths) {
            // The program is run before `failed` is looked at; with the operands swapped, the
            // first failure would skip the remaining runs.
            failed = !runQuietly(command(path)) || failed;
        }
    });
    return failed ? std::numeric_limits<double>::quiet_NaN() : time;
}

// Keeps the two special cases apart: no value prints as a dash, NaN as a failure. Main also uses
// it for the XML size in KiB.
std::string figure(std::optional<double> milliseconds) {
    if (!milliseconds) {
        return "-";
    }
    if (std::isnan(*milliseconds)) {
        return "failed";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", *milliseconds);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number, so such an argument, like 0 or a negative one,
    // becomes 1; the divisions and the median below rely on that.
    const int perSet = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
    const int repetitions = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const DocumentSet sets[] = {
        {"docx, 60 paragraphs", "docx", [](std::mt19937& r) { return wordDocument(r, 60); }, true, true},
        {"docx, 400 paragraphs", "docx", [](std::mt19937& r) { return wordDocument(r, 400); }, true, true},
        {"docx, 4000 paragraphs", "docx", [](std::mt19937& r) { return wordDocument(r, 4000); }, true, true},
        {"xlsx, 3 sheets x 300 rows", "xlsx", [](std::mt19937& r) { return excelWorkbook(r, 3, 300); }, false,
         true},
        {"pptx, 20 slides", "pptx", [](std::mt19937& r) { return powerPointPresentation(r, 20); }, false,
         true},
        {"rtf, 200 paragraphs", "rtf", [](std::mt19937& r) { return rtfDocument(r, 200); }},
    };
    const bool haveUnzip = available("unzip");
    const bool haveDocx2txt = available("docx2txt");

    testing::TemporaryDirectory folder;
    const PreviewExtractor extractor(12000);
    // The fixed seed makes runs with the same number of documents per set measure the same
    // documents.
    std::mt19937 random(2024);

    std::printf("%d files per set, median of %d passes, milliseconds per file\n", perSet, repetitions);
    std::printf("%-26s %10s %12s %12s %12s %12s\n", "set", "file KiB", "xml KiB", "extractor", "unzip -p",
                "docx2txt");
    for (const auto& set : sets) {
        std::vector<Bytes> blobs;
        std::vector<std::string> paths;
        for (int i = 0; i < perSet; ++i) {
            blobs.push_back(set.make(random));
            // paths.size() is read before the new path is added, so the numbers start at 0, as in
            // docx-0.docx. The three docx sets share these names, so a set has to be measured
            // before the next one is written.
            paths.push_back(
                (folder / (set.extension + "-" + std::to_string(paths.size()) + "." + set.extension))
                    .string());
            testing::writeFile(paths.back(), blobs.back());
        }
        double bytes = 0;
        double xmlBytes = 0;
        for (const auto& blob : blobs) {
            bytes += static_cast<double>(blob.size());
            if (set.isWord) {
                xmlBytes +=
                    static_cast<double>(PreviewArchiveReader::entryData("word/document.xml", blob)->size());
            }
        }

        // Adds up the length of the extracted text over all passes. A sum of 0 ends the program
        // with status 1, so that no time is printed for an extractor that produced nothing.
        std::size_t kept = 0;
        const double extractorTime = medianMillisecondsPerFile(repetitions, blobs.size(), [&] {
            for (const auto& blob : blobs) {
                kept += extractor.generatePreview(UUID(), blob).plainText.value_or("").size();
            }
        });
        if (kept == 0) {
            std::fprintf(stderr, "%s: the extractor found no text\n", set.name.c_str());
            return 1;
        }
        const auto unzipTime =
            programTime(set.isPackage && haveUnzip, repetitions, paths, [&](const std::string& path) {
                return set.isWord ? std::vector<std::string>{"unzip", "-p", path, "word/document.xml"}
                                  : std::vector<std::string>{"unzip", "-p", path};
            });
        const auto docx2txtTime =
            programTime(set.isWord && haveDocx2txt, repetitions, paths, [](const std::string& path) {
                return std::vector<std::string>{"docx2txt", path, "-"};
            });
        // The strings made by figure() are temporaries that last until the end of this statement,
        // so their c_str() pointers are valid during the printf.
        std::printf("%-26s %10.1f %12s %12s %12s %12s\n", set.name.c_str(), bytes / blobs.size() / 1024,
                    set.isWord ? figure(xmlBytes / blobs.size() / 1024).c_str() : "-",
                    figure(extractorTime).c_str(), figure(unzipTime).c_str(), figure(docx2txtTime).c_str());
    }
    if (!haveUnzip || !haveDocx2txt) {
        std::printf("(unzip or docx2txt is not installed: bench/preview_extraction.sh installs both)\n");
    }
    return 0;
}
