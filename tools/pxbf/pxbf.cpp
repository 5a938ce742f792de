// pxbf: packs a file into the PXBF scrambled format and unpacks it again, on the build
// host. Uses the library's own permutation header, so what it writes is what
// xmlcfg::PXBFFileInputStream reads.
//
//   pxbf pack IN OUT      OUT = header + IN with every byte scrambled
//   pxbf unpack IN OUT    OUT = IN's payload unscrambled; refuses a file without the header
//   pxbf selftest         checks the permutation against the format's known bytes
//
// OUT is written under a temporary name beside it and renamed when complete, so a
// failed run never leaves a half-written OUT behind (and IN may be OUT).
#include "pxbf_permutation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

namespace pxbf = xmlcfg::pxbf;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

int Usage() {
    std::fprintf(stderr,
                 "usage: pxbf pack IN OUT\n"
                 "       pxbf unpack IN OUT\n"
                 "       pxbf selftest\n");
    return kExitUsage;
}

int Fail(const std::string& what) {
    std::fprintf(stderr, "pxbf: %s\n", what.c_str());
    return kExitFailure;
}

std::string SystemError(const std::string& path) {
    return path + ": " + std::strerror(errno);
}

class InputFile {
public:
    explicit InputFile(const char* path) : file_(std::fopen(path, "rb")) {}
    ~InputFile() {
        if (file_) {
            std::fclose(file_);
        }
    }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    std::FILE* get() const { return file_; }

private:
    std::FILE* file_;
};

// The output under a temporary name in OUT's folder; Commit renames it over OUT, and
// anything short of that removes it.
class PendingOutput {
public:
    explicit PendingOutput(const std::string& target) : target_(target), temp_(target + ".XXXXXX") {
        const int fd = mkstemp(&temp_[0]);
        if (fd < 0) {
            temp_.clear();
            return;
        }
        const mode_t mask = umask(0);
        umask(mask);
        fchmod(fd, 0666 & ~mask);  // mkstemp's 0600 would surprise whoever reads OUT
        file_ = fdopen(fd, "wb");
        if (!file_) {
            close(fd);
        }
    }
    ~PendingOutput() {
        if (file_) {
            std::fclose(file_);
        }
        if (!temp_.empty() && !committed_) {
            unlink(temp_.c_str());
        }
    }
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;

    std::FILE* get() const { return file_; }

    bool Write(const std::uint8_t* data, std::size_t count) {
        return count == 0 || std::fwrite(data, 1, count, file_) == count;
    }

    // Flushes to disk and renames; false with errno set on failure.
    bool Commit() {
        if (std::fflush(file_) != 0 || fsync(fileno(file_)) != 0) {
            return false;
        }
        const int closed = std::fclose(file_);
        file_ = nullptr;
        if (closed != 0 || std::rename(temp_.c_str(), target_.c_str()) != 0) {
            return false;
        }
        committed_ = true;
        return true;
    }

private:
    std::string target_;
    std::string temp_;
    std::FILE* file_ = nullptr;
    bool committed_ = false;
};

// Copies the rest of `in` to `out`, passing each byte through `transform`.
bool CopyTransformed(std::FILE* in, PendingOutput& out, void (*transform)(std::uint8_t*, std::size_t)) {
    std::uint8_t buffer[65536];
    for (;;) {
        const std::size_t got = std::fread(buffer, 1, sizeof buffer, in);
        if (got > 0) {
            transform(buffer, got);
            if (!out.Write(buffer, got)) {
                return false;
            }
        }
        if (got < sizeof buffer) {
            return !std::ferror(in);
        }
    }
}

int Pack(const char* inPath, const char* outPath) {
    InputFile in(inPath);
    if (!in.get()) {
        return Fail(SystemError(inPath));
    }
    PendingOutput out(outPath);
    if (!out.get()) {
        return Fail(SystemError(outPath));
    }
    if (!out.Write(pxbf::kHeader, pxbf::kHeaderSize) || !CopyTransformed(in.get(), out, &pxbf::ScrambleInPlace) ||
        !out.Commit()) {
        return Fail(SystemError(outPath));
    }
    return 0;
}

int Unpack(const char* inPath, const char* outPath) {
    InputFile in(inPath);
    if (!in.get()) {
        return Fail(SystemError(inPath));
    }
    std::uint8_t header[pxbf::kHeaderSize];
    const std::size_t got = std::fread(header, 1, sizeof header, in.get());
    if (std::ferror(in.get())) {
        return Fail(SystemError(inPath));
    }
    if (got < sizeof header) {
        return Fail(std::string(inPath) + ": not a PXBF file (shorter than the 6-byte header)");
    }
    if (std::memcmp(header, pxbf::kHeader, 4) != 0) {
        return Fail(std::string(inPath) + ": not a PXBF file (it does not begin with \"PXBF\")");
    }
    if (!pxbf::IsHeader(header)) {
        return Fail(std::string(inPath) + ": unsupported PXBF header: version " + std::to_string(header[4]) + ", " +
                    std::to_string(header[5]) + " (this tool reads version 1, 0)");
    }
    PendingOutput out(outPath);
    if (!out.get()) {
        return Fail(SystemError(outPath));
    }
    if (!CopyTransformed(in.get(), out, &pxbf::UnscrambleInPlace) || !out.Commit()) {
        return Fail(SystemError(outPath));
    }
    return 0;
}

// The same known bytes as the library's stream tests: the UTF-8 text <a b="c"/>, packed.
int SelfTest() {
    const std::uint8_t plain[] = {'<', 'a', ' ', 'b', '=', '"', 'c', '"', '/', '>'};
    const std::uint8_t scrambled[] = {0x5A, 0xB0, 0x10, 0x91, 0x7A, 0x11, 0xB1, 0x11, 0x79, 0x5B};
    std::uint8_t work[sizeof plain];
    std::memcpy(work, plain, sizeof plain);
    pxbf::ScrambleInPlace(work, sizeof work);
    if (std::memcmp(work, scrambled, sizeof work) != 0) {
        return Fail("selftest: scrambled bytes differ from the format's known bytes");
    }
    for (int b = 0; b < 256; ++b) {
        const auto v = static_cast<std::uint8_t>(b);
        if (pxbf::kUnscramble[pxbf::kScramble[v]] != v) {
            return Fail("selftest: unscrambling does not undo scrambling for byte " + std::to_string(b));
        }
    }
    std::puts("pxbf selftest: ok");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "selftest") == 0) {
        return SelfTest();
    }
    if (argc != 4) {
        return Usage();
    }
    if (std::strcmp(argv[1], "pack") == 0) {
        return Pack(argv[2], argv[3]);
    }
    if (std::strcmp(argv[1], "unpack") == 0) {
        return Unpack(argv[2], argv[3]);
    }
    return Usage();
}
