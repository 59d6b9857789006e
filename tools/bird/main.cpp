// corvane-bird - writes and shows BIRD firmware files
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "BirdWriter.h"
#include "FirmwareStamp.h"
#include "aAtomicFile.h"

namespace {

const char* kUsage =
    "Usage:\n"
    "  corvane-bird pack -o OUT --build N --version TEXT --model NAME [--serial HEX]\n"
    "                    [--loader FILE[@ADDR]]... --firmware FILE[@ADDR]...\n"
    "                    [--serial-offset ADDR] [--descriptor-offset ADDR]\n"
    "                    [--loader-start ADDR] [--stamp] [--encode-for W0-W1-W2-W3]\n"
    "  corvane-bird show FILE\n"
    "  corvane-bird --help\n"
    "\n"
    "pack writes a BIRD file. Its info block holds exactly --build (decimal, fits 32 bits),\n"
    "--version (1 to 15 characters, no spaces), --serial (hexadecimal, default 0) and\n"
    "--model (1 to 16 characters). Each --loader and --firmware names a raw image file\n"
    "whose code is loaded at ADDR (default 0); blocks keep the order given, loaders first.\n"
    "--serial-offset and --descriptor-offset give the device addresses of the serial\n"
    "number word and of the serial number string descriptor text; either one adds the\n"
    "serial-offset block that marks a generic image, personalised with each module's\n"
    "serial number on update (give --serial 0 or leave it out for such a file).\n"
    "--loader-start adds the block holding the address at which a loader is started.\n"
    "--stamp appends a 16-byte stamp to the code of the first --firmware image: the\n"
    "ASCII text CVSTAMP1, the build and the packed version, each 32 bits with the most\n"
    "significant byte first (--version must then read MAJOR.MINOR.PATCH, each 0 to 255).\n"
    "A simulated module reports the version and build of the stamp it received.\n"
    "--encode-for keys the code of every --firmware image to one chip's fingerprint (four\n"
    "hexadecimal words), as firmware for recovery through a chip's ROM bootloader is kept.\n"
    "Addresses are decimal or 0x-prefixed hexadecimal. The body ends with the CRC-32 of\n"
    "everything before it; a body that would compress more than eightfold is stored\n"
    "uncompressed, since readers inflate into eight times the compressed size.\n"
    "\n"
    "show prints one \"key: value\" line each: file, format, build, version, serial,\n"
    "model, generic (yes or no), serial-offset, descriptor-offset, loader-start (when\n"
    "present), checksum, blocks, then one line per block in file order:\n"
    "  block: type=T flags=F length=L address=0xAAAAAAAA\n"
    "\n"
    "Exit status: 0 on success; 1 with a message on standard error for a bad command\n"
    "line, an unreadable image, a file that cannot be written, or a file that is not a\n"
    "sound BIRD file (show).\n";

// Prints the message prefixed with the tool's name and gives exit status 1.
int fail(const std::string& message) {
    fprintf(stderr, "corvane-bird: %s\n", message.c_str());
    return 1;
}

// Signs and leading spaces are refused because strtoull would accept them, turning "-1" into a
// huge value. Trailing text, overflow and values above 32 bits are refused too. With base 0,
// "0x100" is 256 and a leading 0 means octal, so "010" is 8.
std::optional<uint32_t> parseNumber(const std::string& text, int base) {
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return std::nullopt;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(text.c_str(), &end, base);
    if (errno != 0 || *end != '\0' || v > UINT32_MAX) return std::nullopt;
    return uint32_t(v);
}

// Reads the whole file as bytes. Returns nullopt only when the file cannot be opened, so an empty
// file gives empty code.
std::optional<std::vector<uint8_t>> readImage(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

struct Image {
    uint8_t type;
    std::string path;
    uint32_t address = 0;
};

// haveBuild is kept apart from info.build because 0 is a valid build.
struct PackOptions {
    std::string out;
    BirdInfo info;
    bool haveBuild = false;
    bool stamp = false;
    std::vector<Image> images;
    std::optional<uint32_t> serialOffset, descriptorOffset, loaderStart;
    std::optional<std::vector<uint32_t>> encodeFor; // a chip fingerprint
};

// Reads "W0-W1-W2-W3" (hexadecimal words).
std::optional<std::vector<uint32_t>> parseFingerprint(const std::string& text) {
    // Needs exactly four words: the first three must end at a dash and the last must not, so
    // "1-2-3" and "1-2-3-4-5" both fail. Each word is 1 to 8 hexadecimal digits.
    std::vector<uint32_t> words;
    size_t start = 0;
    for (int i = 0; i < 4; i++) {
        size_t dash = text.find('-', start);
        if ((dash == std::string::npos) != (i == 3)) return std::nullopt;
        std::string word = text.substr(start, dash == std::string::npos ? dash : dash - start);
        auto n = word.size() <= 8 ? parseNumber(word, 16) : std::nullopt;
        if (!n) return std::nullopt;
        words.push_back(*n);
        start = dash + 1;
    }
    return words;
}

// The inverse of the reader's decoding: each byte is mixed with the key stream and the
// plain byte before it, both starting afresh in every block.
void encodeCode(std::vector<uint8_t>& code, const std::vector<uint32_t>& key) {
    // The 16-byte stream is the four key words, each most significant byte first. Output byte j is
    // plain j XOR stream[j % 16] XOR plain j-1, with 0 before the first. So plain 0x10, 0x20
    // becomes 0x10^k0, 0x20^k1^0x10.
    uint8_t stream[16];
    for (int w = 0; w < 4; w++)
        for (int i = 0; i < 4; i++)
            stream[4 * w + i] = uint8_t(key[w] >> (24 - 8 * i));
    uint8_t prev = 0;
    for (size_t j = 0; j < code.size(); j++) {
        uint8_t plain = code[j];
        code[j] = uint8_t(plain ^ stream[j % 16] ^ prev);
        prev = plain;
    }
}

// Reads "FILE[@ADDR]"; false for an address that is not a number.
bool parseImage(uint8_t type, const std::string& arg, Image& image) {
    image.type = type;
    size_t at = arg.rfind('@');
    image.path = arg.substr(0, at);
    if (at == std::string::npos) return !image.path.empty();
    auto address = parseNumber(arg.substr(at + 1), 0);
    if (!address || image.path.empty()) return false;
    image.address = *address;
    return true;
}

// argv[1] is "pack", and --stamp is the only option without a value. A repeated option keeps its
// last value, except --loader and --firmware, which accumulate. An empty result means the options
// are usable.
std::string parsePack(int argc, char** argv, PackOptions& o) {
    for (int i = 2; i < argc; i++) {
        std::string opt = argv[i];
        if (opt == "--stamp") {
            o.stamp = true;
            continue;
        }
        if (i + 1 >= argc) return "option " + opt + " needs a value";
        std::string v = argv[++i];
        std::optional<uint32_t> n;
        if (opt == "-o") {
            o.out = v;
        } else if (opt == "--build") {
            if (v.size() > 15 || !(n = parseNumber(v, 10))) return "bad --build " + v;
            o.info.build = *n;
            o.haveBuild = true;
        } else if (opt == "--version") {
            o.info.version = v;
        } else if (opt == "--model") {
            o.info.model = v;
        } else if (opt == "--serial") {
            if (v.size() > 8 || !(n = parseNumber(v, 16))) return "bad --serial " + v;
            o.info.serial = *n;
        } else if (opt == "--loader" || opt == "--firmware") {
            Image image;
            if (!parseImage(opt == "--loader" ? BLOCK_LOADER : BLOCK_FIRMWARE, v, image))
                return "bad " + opt + " " + v;
            o.images.push_back(image);
        } else if (opt == "--encode-for") {
            if (!(o.encodeFor = parseFingerprint(v))) return "bad --encode-for " + v;
        } else if (opt == "--serial-offset" || opt == "--descriptor-offset" ||
                   opt == "--loader-start") {
            if (!(n = parseNumber(v, 0))) return "bad " + opt + " " + v;
            (opt == "--serial-offset"       ? o.serialOffset
             : opt == "--descriptor-offset" ? o.descriptorOffset
                                            : o.loaderStart) = n;
        } else {
            return "unknown option " + opt;
        }
    }
    if (o.out.empty()) return "pack needs -o OUT";
    if (!o.haveBuild) return "pack needs --build";
    bool firmware = false;
    for (const auto& i : o.images)
        firmware |= i.type == BLOCK_FIRMWARE;
    if (!firmware) return "pack needs at least one --firmware image";
    // Pack dereferences the packed version without checking, relying on this test.
    if (o.stamp && !FirmwareStamp_PackVersion(o.info.version.c_str()))
        return "--stamp needs --version MAJOR.MINOR.PATCH";
    return BirdWriter::CheckInfo(o.info);
}

// Blocks go in a fixed order: info, serial offsets when either offset is given (the missing one as
// 0), loader start, then every loader and then every firmware image, each in command-line order.
int pack(int argc, char** argv) {
    PackOptions o;
    std::string problem = parsePack(argc, argv, o);
    if (!problem.empty()) return fail(problem + " (see --help)");
    BirdWriter w;
    w.AddInfo(o.info);
    if (o.serialOffset || o.descriptorOffset)
        w.AddSerialOffsets(o.serialOffset.value_or(0), o.descriptorOffset.value_or(0));
    if (o.loaderStart) w.AddLoaderStart(*o.loaderStart);
    bool stampPending = o.stamp;
    for (uint8_t type : {BLOCK_LOADER, BLOCK_FIRMWARE})
        for (const auto& image : o.images) {
            if (image.type != type) continue;
            auto code = readImage(image.path);
            if (!code) return fail("cannot read image " + image.path);
            // Only the first firmware image receives the stamp. Encoding runs after the stamp is
            // appended, so the stamp is encoded with the code; loaders are never encoded and all
            // flags are 0.
            if (type == BLOCK_FIRMWARE && stampPending) {
                auto mark = FirmwareStamp_Make(
                    {o.info.build, *FirmwareStamp_PackVersion(o.info.version.c_str())});
                code->insert(code->end(), mark.begin(), mark.end());
                stampPending = false;
            }
            if (type == BLOCK_FIRMWARE && o.encodeFor) encodeCode(*code, *o.encodeFor);
            w.AddImage(type, 0, image.address, *code);
        }
    std::vector<uint8_t> file = w.File();
    // File returns an empty vector only when compression fails.
    if (file.empty()) return fail("cannot compress the body");
    if (aAtomicFile_Write(o.out.c_str(), file.data(), file.size()) != aErrNone)
        return fail("cannot write " + o.out);
    return 0;
}

int show(const std::string& path) {
    // VerifyFile checks the file before Load reads and inflates the body.
    if (!BirdFile::VerifyFile(path)) return fail(path + ": not a BIRD file");
    BirdFile bird;
    bird.path = path;
    if (!bird.Load()) return fail(path + ": body cannot be read or inflated");
    printf("file: %s\n", path.c_str());
    printf("format: 0x%04X\n", bird.version);
    printf("build: %u\n", bird.GetBuild());
    printf("version: %s\n", bird.GetVersion().c_str());
    printf("serial: %08X\n", bird.GetSerialNumber());
    printf("model: %s\n", bird.GetModel().c_str());
    printf("generic: %s\n", bird.hasSerialOffsets ? "yes" : "no");
    printf("serial-offset: 0x%08X\n", bird.serialNumberOffset);
    printf("descriptor-offset: 0x%08X\n", bird.descriptorOffset);
    auto start = bird.FindBlocks(BLOCK_LOADER_START);
    // The address is the first four data bytes, most significant first, as AddLoaderStart writes
    // them. A block shorter than 4 bytes is not printed.
    if (!start.empty() && start[0].length >= 4)
        printf("loader-start: 0x%02X%02X%02X%02X\n", start[0].data[0], start[0].data[1],
               start[0].data[2], start[0].data[3]);
    printf("checksum: 0x%08X\n", bird.checksum);
    printf("blocks: %u\n", bird.blockCount);
    for (const auto& b : bird.blocks)
        printf("block: type=%u flags=%u length=%u address=0x%08X\n", b.type, b.flags, b.length,
               b.address);
    // A damaged block table is reported only after the blocks are printed, and gives exit status
    // 1.
    if (!bird.ScanClean()) return fail(path + ": damaged block table: " + bird.ScanProblem());
    return 0;
}

} // namespace

// Help goes to standard output with status 0, and show needs exactly one path. Anything else,
// including no arguments, prints the usage to standard error with status 1.
int main(int argc, char** argv) {
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        fputs(kUsage, stdout);
        return 0;
    }
    if (cmd == "pack") return pack(argc, argv);
    if (cmd == "show" && argc == 3) return show(argv[2]);
    fputs(kUsage, stderr);
    return 1;
}
