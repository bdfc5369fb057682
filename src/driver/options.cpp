// The command line: long options first, then the arguments of a pair or of a batch; and the
// texts --help and --version print.
//
// An option is --name or --name=value. The first argument that does not start with "--" ends
// them, and so does "--", which is dropped: an offset of -5, and any path that does not start
// with "--", stays an argument.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "driver/driver.hpp"

namespace pixdif {

const char* const help_text =
    "usage : pixdif [OPTION]... input1.tif input2.tif output.tif offset\n"
    "        pixdif [OPTION]... --target-directory=DIR first.tif... second.tif offset\n"
    "Stores (first + offset - second) modulo 65536 per sample of two TIFF frames.\n"
    "  --target-directory=DIR  each first input minus the second, into DIR under its file name\n"
    "  --clamp                 limit each result to 0 and 2^depth - 1 instead of wrapping\n"
    "  --keep-metadata         keep each first-input page's resolution, GeoTIFF, camera and date tags\n"
    "  --compression=METHOD    compress the result: none (the default), lzw, deflate or zstd\n"
    "  --threads=N             decode, and run a batch's frames, on N threads (default: the processors)\n"
    "  --help                  print this text and end\n"
    "  --version               print the version and end\n"
    "See man pixdif (doc/pixdif.1 in the sources) and README.md in the sources.\n";

// The version CMake's project() gives, which the package carries too.
const char* const version_text = "pixdif " PIXDIF_VERSION "\n";

namespace {

enum class OptionValue { none, required };

struct OptionRule {
    const char* name;  // with its dashes
    OptionValue value;
};

constexpr OptionRule option_rules[] = {
    {"--target-directory", OptionValue::required},
    {"--clamp", OptionValue::none},
    {"--keep-metadata", OptionValue::none},
    {"--compression", OptionValue::required},
    {"--threads", OptionValue::required},
    {"--help", OptionValue::none},
    {"--version", OptionValue::none},
};
constexpr std::size_t option_count = sizeof option_rules / sizeof option_rules[0];

struct OptionsSeen {
    bool given[option_count] = {};
    const char* values[option_count] = {};
};

// The option's name as the user wrote it, up to its '=', for the line that names it; kept in the
// caller's command, so that the fault can point at it.
Fault option_fault(const char* argument, const char* message, Command& command) {
    const char* equals = std::strchr(argument, '=');
    std::size_t length =
        equals == nullptr ? std::strlen(argument) : static_cast<std::size_t>(equals - argument);
    length = std::min(length, sizeof command.option_name - 1);
    std::memcpy(command.option_name, argument, length);
    command.option_name[length] = '\0';
    return Fault{message, command.option_name, 1};
}

Fault read_option(const char* argument, OptionsSeen& seen, Command& command) {
    const char* equals = std::strchr(argument, '=');
    const std::size_t name_length =
        equals == nullptr ? std::strlen(argument) : static_cast<std::size_t>(equals - argument);
    for (std::size_t k = 0; k < option_count; ++k) {
        const OptionRule& rule = option_rules[k];
        if (std::strlen(rule.name) != name_length || std::strncmp(rule.name, argument, name_length) != 0)
            continue;
        if (seen.given[k]) return option_fault(argument, "option given twice.", command);
        if (rule.value == OptionValue::required && (equals == nullptr || equals[1] == '\0')) {
            return option_fault(argument, "option needs a value.", command);
        }
        if (rule.value == OptionValue::none && equals != nullptr) {
            return option_fault(argument, "option takes no value.", command);
        }
        seen.given[k] = true;
        seen.values[k] = equals == nullptr ? nullptr : equals + 1;
        return Fault{};
    }
    return option_fault(argument, "unknown option.", command);
}

// The most threads a run takes: far more than any machine's processors that would help.
constexpr std::uint32_t most_threads = 1024;

// A count of threads: decimal digits alone, from 1 to most_threads.
bool read_thread_count(const char* text, unsigned& count) {
    std::uint32_t value = 0;
    if (*text == '\0') return false;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') return false;
        value = value * 10u + static_cast<std::uint32_t>(*text - '0');
        if (value > most_threads) return false;
    }
    if (value == 0) return false;
    count = value;
    return true;
}

std::size_t option_index(const char* name) {
    for (std::size_t k = 0; k < option_count; ++k) {
        if (std::strcmp(option_rules[k].name, name) == 0) return k;
    }
    return option_count;
}

struct CompressionName {
    const char* name;
    TiffCompression compression;
};

constexpr CompressionName compression_names[] = {
    {"none", TiffCompression::none},
    {"lzw", TiffCompression::lzw},
    {"deflate", TiffCompression::deflate},
    {"zstd", TiffCompression::zstd},
};

bool read_compression(const char* value, TiffCompression& compression) {
    for (const CompressionName& known : compression_names) {
        if (std::strcmp(known.name, value) != 0) continue;
        compression = known.compression;
        return true;
    }
    return false;
}

}  // namespace

Fault parse_command_line(int argc, const char* const* argv, Command& command) {
    command = Command{};
    OptionsSeen seen;
    int next = 1;
    for (; next < argc; ++next) {
        const char* argument = argv[next];
        if (std::strncmp(argument, "--", 2) != 0) break;
        if (argument[2] == '\0') {
            ++next;
            break;
        }
        if (Fault fault = read_option(argument, seen, command)) return fault;
    }
    if (const std::size_t k = option_index("--compression");
        seen.given[k] && !read_compression(seen.values[k], command.options.compression)) {
        return option_fault("--compression", "unknown compression; use none, lzw, deflate or zstd.", command);
    }
    if (seen.given[option_index("--help")]) {
        command.kind = CommandKind::help;
        return Fault{};
    }
    if (seen.given[option_index("--version")]) {
        command.kind = CommandKind::version;
        return Fault{};
    }
    command.options.clamp = seen.given[option_index("--clamp")];
    command.options.keep_metadata = seen.given[option_index("--keep-metadata")];
    if (const std::size_t k = option_index("--threads"); seen.given[k]) {
        // Named as written: the option's name, without its value.
        if (!read_thread_count(seen.values[k], command.threads)) {
            return Fault{"bad number of threads.", option_rules[k].name, 1};
        }
    }
    const char* const* arguments = argv + next;
    const auto count = static_cast<std::size_t>(argc - next);
    const Fault usage{usage_message, nullptr, 1};
    if (const std::size_t k = option_index("--target-directory"); seen.given[k]) {
        // Every first input, then the second and the offset.
        if (count < 3) return usage;
        command.kind = CommandKind::batch;
        command.target_directory = seen.values[k];
        command.firsts = arguments;
        command.first_count = count - 2;
        command.second = arguments[count - 2];
        command.offset = arguments[count - 1];
        return Fault{};
    }
    if (count != 4) return usage;
    command.kind = CommandKind::pair;
    command.first = arguments[0];
    command.second = arguments[1];
    command.output = arguments[2];
    command.offset = arguments[3];
    return Fault{};
}

}  // namespace pixdif
