// Peak resident memory of capturing one large file, beside the floor of a plain streamed SHA-256 of
// the same file, for files of 16 MiB, 200 MiB and 1 GiB (by default) of several kinds.
//
//   bench_ingest_peak_memory [--work DIR] [--sizes MIB,MIB,...] [--kinds KIND,KIND,...]
//
// Each file is generated into a fresh folder under DIR (default: the system's temporary folder) by
// a child process with a buffer of 1 MiB, then measured in child processes of its own, so that
// each figure is that child's peak resident memory (getrusage ru_maxrss of the child):
//   floor    SHA-256 of the file, read 256 KiB at a time (the least any capture reads);
//   preview  PreviewExtractor::generatePreview of the file, read through a FileByteSource;
//   ingest   SnapshotIngestor::ingestCandidate of the file from a watched folder into a fresh
//            storage root: the hashed copy into Staging, binding, the blob store, the database rows
//            and the preview.
// Kinds:
//   unknown  random bytes (a blob of no known format: its runs of printable characters);
//   ole      a compound file: its signature, random sectors and Word text runs in UTF-16 and ASCII;
//   docx     a Word package: a document.xml of 6.3 MB (deflated) and a stored picture making up the
//            size;
//   rtf      paragraphs around a picture written as hexadecimal digits in an ignorable group;
//   text     readable lines only, so that nothing ends the preview before the end of the file.
// The aim: the preview's and the ingest's peaks stay under 64 MiB whatever the file's size.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include "InkvaultCore/capture/ByteSource.hpp"
#include "InkvaultCore/capture/PreviewExtractor.hpp"
#include "platform/SHA256.hpp"
#include "platform/SafeFileIO.hpp"
#include "tests/support/CapturePipelineFixture.hpp"
#include "tests/support/GeneratedDocuments.hpp"
#include "tests/support/ProgramRun.hpp"
#include "tests/support/ZipWriter.hpp"

namespace fs = std::filesystem;
using namespace inkvault;

namespace {

constexpr std::size_t mebibyte = 1024 * 1024;

using Random = testing::SeededRandom;

/// Writes a file through a buffer of 1 MiB, keeping count and the CRC-32 of what it wrote.
class FileWriter {
  public:
    explicit FileWriter(const fs::path& path)
        : descriptor_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {
        if (descriptor_ < 0) {
            throw std::runtime_error("cannot create " + path.string());
        }
        buffer_.reserve(mebibyte);
    }
    ~FileWriter() {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
    }

    std::uint64_t written() const { return written_; }

    void write(std::string_view text) {
        write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    }
    void write(const std::uint8_t* bytes, std::size_t count) {
        while (count > 0) {
            const std::size_t take = std::min(count, mebibyte - buffer_.size());
            buffer_.insert(buffer_.end(), bytes, bytes + take);
            bytes += take;
            count -= take;
            written_ += take;
            if (buffer_.size() == mebibyte) {
                flush();
            }
        }
    }
    /// `count` random bytes, with their CRC-32.
    std::uint32_t writeRandom(Random& random, std::uint64_t count) {
        std::vector<std::uint8_t> block(mebibyte);
        uLong crc = crc32(0, nullptr, 0);
        while (count > 0) {
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(count, block.size()));
            random.fill(block.data(), take);
            crc = crc32(crc, block.data(), static_cast<uInt>(take));
            write(block.data(), take);
            count -= take;
        }
        return static_cast<std::uint32_t>(crc);
    }
    void flush() {
        if (!buffer_.empty() &&
            ::write(descriptor_, buffer_.data(), buffer_.size()) != static_cast<ssize_t>(buffer_.size())) {
            throw std::runtime_error("cannot write");
        }
        buffer_.clear();
    }

  private:
    int descriptor_;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t written_ = 0;
};

void writeUnknown(const fs::path& path, std::uint64_t size) {
    FileWriter file(path);
    Random random(1);
    const std::uint8_t first = 0;  // no signature of a known format
    file.write(&first, 1);
    file.writeRandom(random, size - 1);
    file.flush();
}

void writeCompoundFile(const fs::path& path, std::uint64_t size) {
    FileWriter file(path);
    Random random(2);
    constexpr std::uint8_t signature[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    file.write(signature, sizeof signature);
    while (file.written() < size) {
        if (random.next() % 8 == 0) {
            std::string text;
            for (int i = 0; i < 40; ++i) {
                text += testing::cleanSentence(random) + "\r";
            }
            const Bytes encoded = random.next() % 2 == 0 ? testing::utf16LittleEndian(text) : bytesOf(text);
            file.write(encoded.data(), std::min<std::uint64_t>(encoded.size(), size - file.written()));
        } else {
            file.writeRandom(random, std::min<std::uint64_t>(64 * 1024, size - file.written()));
        }
    }
    file.flush();
}

void writeText(const fs::path& path, std::uint64_t size) {
    FileWriter file(path);
    Random random(3);
    while (file.written() < size) {
        const std::string line = testing::cleanSentence(random) + "\n";
        file.write(std::string_view(line).substr(0, static_cast<std::size_t>(size - file.written())));
    }
    file.flush();
}

void writeRTF(const fs::path& path, std::uint64_t size) {
    FileWriter file(path);
    Random random(4);
    const auto paragraphs = [&](std::uint64_t bytes) {
        const std::uint64_t end = file.written() + bytes;
        while (file.written() < end) {
            file.write("\\pard\\plain\\f0\\fs24 " + testing::cleanSentence(random) +
                       " with \\b bold\\b0  text\\par\r\n");
        }
    };
    file.write("{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Times New Roman;}}{\\*\\generator Writer;}\r\n");
    paragraphs(256 * 1024);
    file.write("{\\*\\shppict{\\pict\\picw1000\\pich1000\\pngblip\r\n");
    constexpr char hex[] = "0123456789abcdef";
    std::string line(130, '\n');
    line[128] = '\r';
    while (file.written() + 300 * 1024 < size) {
        for (std::size_t i = 0; i < 128; i += 2) {
            const auto byte = random.next();
            line[i] = hex[byte & 15];
            line[i + 1] = hex[(byte >> 4) & 15];
        }
        file.write(line);
    }
    file.write("}}\r\n");
    paragraphs(size - std::min(size, file.written() + 1));
    file.write("}");
    file.flush();
}

void writeWordPackage(const fs::path& path, std::uint64_t size) {
    Random random(5);
    const std::string xml = testing::wordDocumentXML(random, 6'300'000, false);

    // Local headers and data, then the central directory and its end record.
    struct Entry {
        std::string name;
        std::uint16_t method;
        std::uint32_t crc;
        std::uint32_t compressedSize;
        std::uint32_t size;
        std::uint32_t offset;
    };
    std::vector<Entry> entries;
    FileWriter file(path);
    Bytes header;
    const auto put16 = [&](std::uint16_t value) {
        header.push_back(static_cast<std::uint8_t>(value));
        header.push_back(static_cast<std::uint8_t>(value >> 8));
    };
    const auto put32 = [&](std::uint32_t value) {
        put16(static_cast<std::uint16_t>(value));
        put16(static_cast<std::uint16_t>(value >> 16));
    };
    // The fields that both headers hold, from the version needed to the extra field's length.
    const auto sharedFields = [&](const Entry& entry) {
        put16(20);
        put16(0);
        put16(entry.method);
        put32(0);
        put32(entry.crc);
        put32(entry.compressedSize);
        put32(entry.size);
        put16(static_cast<std::uint16_t>(entry.name.size()));
        put16(0);
    };
    const auto localHeader = [&](const Entry& entry) {
        header.clear();
        put32(0x04034b50);
        sharedFields(entry);
        file.write(header.data(), header.size());
        file.write(entry.name);
    };
    const Bytes document = testing::rawDeflate(bytesOf(xml));
    if (document.size() > 1'000'000) {
        throw std::runtime_error("the document's XML does not deflate below the preview's limit");
    }
    Entry documentEntry{"word/document.xml",
                        8,
                        testing::crc32Of(bytesOf(xml)),
                        static_cast<std::uint32_t>(document.size()),
                        static_cast<std::uint32_t>(xml.size()),
                        static_cast<std::uint32_t>(file.written())};
    localHeader(documentEntry);
    file.write(document.data(), document.size());
    entries.push_back(documentEntry);

    // The picture's CRC is known only after its bytes: draw them twice from the same seed.
    const std::uint64_t pictureSize = size - std::min<std::uint64_t>(size, file.written() + 200);
    Random pictureBytes(6);
    Random counting(6);
    std::vector<std::uint8_t> block(mebibyte);
    uLong crc = crc32(0, nullptr, 0);
    for (std::uint64_t left = pictureSize; left > 0;) {
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        counting.fill(block.data(), take);
        crc = crc32(crc, block.data(), static_cast<uInt>(take));
        left -= take;
    }
    Entry picture{"word/media/image1.png",
                  0,
                  static_cast<std::uint32_t>(crc),
                  static_cast<std::uint32_t>(pictureSize),
                  static_cast<std::uint32_t>(pictureSize),
                  static_cast<std::uint32_t>(file.written())};
    localHeader(picture);
    file.writeRandom(pictureBytes, pictureSize);
    entries.push_back(picture);

    const auto directoryOffset = static_cast<std::uint32_t>(file.written());
    for (const Entry& entry : entries) {
        header.clear();
        put32(0x02014b50);
        put16(20);
        sharedFields(entry);
        put16(0);  // comment
        put16(0);  // disk
        put16(0);  // internal attributes
        put32(0);  // external attributes
        put32(entry.offset);
        file.write(header.data(), header.size());
        file.write(entry.name);
    }
    header.clear();
    put32(0x06054b50);
    put16(0);
    put16(0);
    put16(static_cast<std::uint16_t>(entries.size()));
    put16(static_cast<std::uint16_t>(entries.size()));
    put32(static_cast<std::uint32_t>(file.written()) - directoryOffset);
    put32(directoryOffset);
    put16(0);
    file.write(header.data(), header.size());
    file.flush();
}

struct Kind {
    const char* name;
    std::function<void(const fs::path&, std::uint64_t)> write;
};

const std::vector<Kind>& allKinds() {
    static const std::vector<Kind> kinds{{"unknown", writeUnknown},
                                         {"ole", writeCompoundFile},
                                         {"docx", writeWordPackage},
                                         {"rtf", writeRTF},
                                         {"text", writeText}};
    return kinds;
}

struct Measurement {
    double seconds = 0;
    long peakKiB = 0;
    bool succeeded = false;
    std::string note;
};

/// What a child hands back: its wall time and a line about its result.
struct ChildReport {
    double seconds = 0;
    char note[200] = {};
};

/// Runs `work` in a child process; its wall time, the note it returns and its peak resident memory.
Measurement measureInChild(const std::function<std::string()>& work) {
    const auto child = testing::runInChild<ChildReport>([&] {
        ChildReport report;
        const auto start = std::chrono::steady_clock::now();
        const std::string note = work();
        report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        note.copy(report.note, sizeof report.note - 1);
        return report;
    });
    const ChildReport report = child.result.value_or(ChildReport{});
    return {report.seconds, child.run.peakKiB, child.run.exitCode == 0 && child.result.has_value(),
            report.note};
}

std::string floorWork(const fs::path& file) {
    auto reader = RegularFileReader::open(file);
    std::vector<std::uint8_t> buffer(256 * 1024);
    SHA256 hasher;
    for (std::size_t count; (count = reader.read(buffer)) > 0;) {
        hasher.update(std::span<const std::uint8_t>(buffer.data(), count));
    }
    return hexDigest(hasher.finalize()).substr(0, 12);
}

std::string previewWork(const fs::path& file) {
    auto reader = RegularFileReader::open(file);
    const SnapshotPreview preview =
        PreviewExtractor(12'000).generatePreview(UUID::random(), FileByteSource(reader));
    return std::string(rawValue(preview.kind)) + ", " +
           std::to_string(preview.plainText.value_or("").size()) + " bytes of text";
}

std::string ingestWork(const fs::path& watchedFolder, const fs::path& file) {
    testing::CapturePipelineFixture pipeline;
    const RecoverySource source =
        pipeline.addSource(watchedFolder, RecoverySourceType::wordAutoRecoverySuggested);
    if (!pipeline.ingestor->ingestCandidate(source, file)) {
        throw std::runtime_error("not captured");
    }
    return "captured";
}

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> items;
    std::stringstream stream(text);
    for (std::string item; std::getline(stream, item, ',');) {
        if (!item.empty()) {
            items.push_back(item);
        }
    }
    return items;
}

std::string mebibytes(long kibibytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(kibibytes) / 1024.0);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path work = fs::temp_directory_path();
    std::vector<std::uint64_t> sizes{16, 200, 1024};
    std::vector<std::string> kinds;
    for (const Kind& kind : allKinds()) {
        kinds.emplace_back(kind.name);
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--work") {
            work = argv[i + 1];
        } else if (option == "--sizes") {
            sizes.clear();
            for (const auto& size : splitList(argv[i + 1])) {
                sizes.push_back(std::stoull(size));
            }
        } else if (option == "--kinds") {
            kinds = splitList(argv[i + 1]);
        } else {
            std::fprintf(stderr, "usage: %s [--work DIR] [--sizes MIB,...] [--kinds KIND,...]\n", argv[0]);
            return 2;
        }
    }

    const fs::path folder = work / ("ingest-peak-memory-" + std::to_string(::getpid()));
    const fs::path watched = folder / "watched";
    fs::create_directories(watched);
    std::printf("Peak resident memory (MiB) and wall time (s) of one capture, each in its own process\n");
    std::printf("%-8s %9s | %-17s | %-17s | %-17s | %s\n", "kind", "size", "floor: SHA-256", "preview",
                "ingest", "preview result");
    int failures = 0;
    for (const std::string& kindName : kinds) {
        const auto kind = std::find_if(allKinds().begin(), allKinds().end(),
                                       [&](const Kind& candidate) { return kindName == candidate.name; });
        if (kind == allKinds().end()) {
            std::fprintf(stderr, "unknown kind %s\n", kindName.c_str());
            return 2;
        }
        for (const std::uint64_t size : sizes) {
            const fs::path file = watched / ("AutoRecovery save of Bench " + kindName + ".asd");
            const Measurement generated = measureInChild([&] {
                kind->write(file, size * mebibyte);
                return std::string();
            });
            if (!generated.succeeded) {
                std::fprintf(stderr, "generating %s failed: %s\n", file.c_str(), generated.note.c_str());
                return 1;
            }
            const Measurement floor = measureInChild([&] { return floorWork(file); });
            const Measurement preview = measureInChild([&] { return previewWork(file); });
            const Measurement ingest = measureInChild([&] { return ingestWork(watched, file); });
            const auto cell = [](const Measurement& measurement) {
                char text[40];
                std::snprintf(text, sizeof text, "%7s MiB %6.2f s",
                              measurement.succeeded ? mebibytes(measurement.peakKiB).c_str() : "failed",
                              measurement.seconds);
                return std::string(text);
            };
            std::printf("%-8s %5llu MiB | %s | %s | %s | %s\n", kindName.c_str(),
                        static_cast<unsigned long long>(size), cell(floor).c_str(), cell(preview).c_str(),
                        cell(ingest).c_str(), preview.note.c_str());
            std::fflush(stdout);
            failures += !floor.succeeded + !preview.succeeded + !ingest.succeeded;
            if (!ingest.succeeded) {
                std::fprintf(stderr, "ingest failed: %s\n", ingest.note.c_str());
            }
            fs::remove(file);
        }
    }
    fs::remove_all(folder);
    return failures == 0 ? 0 : 1;
}
