// The bulk paths of the reader and the writer against the plain ones on the same bytes: each
// file is decoded by read_tiff_image, and again by a row loop that takes every byte through the
// decoder's next_byte, each in a child process; exit status, standard error and every sample
// must agree. The files put their strips last, so cutting them short cuts strip data, and are
// large enough that strips and rows cross the input buffer's refills.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "support/case_names.hpp"
#include "support/compression.hpp"
#include "support/random.hpp"
#include "support/samples.hpp"
#include "support/temp_files.hpp"
#include "tiff_read/strip_decoder.hpp"
#include "tiff_read/tiff_read.hpp"
#include "tiff_write/tiff_write.hpp"

namespace {

using namespace tiff_bytes;
using tiff_bytes::PrintTo;

// A file whose strips follow its IFD, with their offsets and byte counts.
struct Fixture {
    Bytes file;
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint32_t> counts;
};

// first_strip_at, when past the IFD, pads the file so that the strips start there.
Fixture strips_last(const Image& image, const std::vector<Bytes>& strips, std::uint32_t first_strip_at) {
    Fixture fixture;
    for (const Bytes& strip : strips)
        fixture.counts.push_back(static_cast<std::uint32_t>(strip.size()));
    // The head's size does not depend on the offsets in it, so a first pass finds where the
    // strips start.
    const auto head = [&](std::uint32_t first_offset) {
        fixture.offsets.clear();
        for (const std::uint32_t count : fixture.counts) {
            fixture.offsets.push_back(first_offset);
            first_offset += count;
        }
        TiffWriter writer(image.little_endian);
        writer.add_entry(longs(256, {image.width}));
        writer.add_entry(longs(257, {image.height}));
        writer.add_entry(shorts(258, {image.bits_per_sample}));
        writer.add_entry(shorts(259, {image.compression}));
        writer.add_entry(shorts(262, {1}));
        writer.add_entry(longs(273, fixture.offsets));
        if (image.rows_per_strip != 0) writer.add_entry(longs(278, {image.rows_per_strip}));
        writer.add_entry(longs(279, fixture.counts));
        writer.add_entry(shorts(317, {image.predictor}));
        return writer.finish();
    };
    const auto head_size = static_cast<std::uint32_t>(head(0).size());
    fixture.file = head(std::max(head_size, first_strip_at));
    fixture.file.resize(std::max(head_size, first_strip_at), 0);
    for (const Bytes& strip : strips)
        fixture.file.insert(fixture.file.end(), strip.begin(), strip.end());
    return fixture;
}

std::uint32_t rows_per_strip(const Image& image) {
    return image.rows_per_strip == 0 ? image.height : image.rows_per_strip;
}

std::vector<Bytes> encode_strips(const Image& image, const Compressor& compress) {
    std::vector<Bytes> strips;
    for (std::uint32_t first = 0; first < image.height; first += rows_per_strip(image)) {
        strips.push_back(
            compress(pack_rows(image, first, std::min(rows_per_strip(image), image.height - first))));
    }
    return strips;
}

const pixdif::StripDecoder& decoder_for(const Image& image) {
    if (image.compression == 5) return pixdif::lzw_strip_decoder;
    if (image.compression == 32773) return pixdif::packbits_strip_decoder;
    if (image.compression == 8 || image.compression == 32946) return pixdif::deflate_strip_decoder;
    if (image.compression == 50000) return pixdif::zstd_strip_decoder;
    return pixdif::raw_strip_decoder;
}

// The reader's row loop with every byte taken through next_byte, for 8 and 16 bits under
// FillOrder 1.
std::vector<std::uint16_t> decode_plainly(const std::string& path, const Image& image,
                                          const Fixture& fixture) {
    const pixdif::StripDecoder& decoder = decoder_for(image);
    pixdif::input_state->path = path.c_str();
    pixdif::StripState& strip = pixdif::input_state->strip;
    if (!pixdif::open_input(path.c_str())) ADD_FAILURE() << "cannot open " << path;
    const std::uint32_t strip_rows = rows_per_strip(image);
    const std::uint32_t mask = (1u << image.bits_per_sample) - 1;
    const std::uint64_t row_bytes = std::uint64_t{image.width} * image.bits_per_sample / 8;
    std::vector<std::uint16_t> samples;
    for (std::uint32_t r = 0; r < image.height; ++r) {
        if (r % strip_rows == 0) {
            // A short last strip may be padded to RowsPerStrip, as the row loop tells the decoder.
            // Strips of an unknown decoded size, which a decoder that can decode a strip whole streams.
            const std::uint32_t rows = std::min(strip_rows, image.height - r);
            pixdif::StripPlace place;
            place.file_offset = fixture.offsets[r / strip_rows];
            place.byte_count = fixture.counts[r / strip_rows];
            place.padding = (strip_rows - rows) * row_bytes;
            decoder.begin_strip(strip, place);
        }
        std::vector<std::uint16_t> row;
        for (std::uint32_t c = 0; c < image.width; ++c) {
            auto sample = static_cast<std::uint32_t>(decoder.next_byte(strip));
            if (image.bits_per_sample == 16)
                sample = (sample << 8) | static_cast<std::uint32_t>(decoder.next_byte(strip));
            row.push_back(static_cast<std::uint16_t>(sample));
        }
        if (r + 1 == image.height || (r + 1) % strip_rows == 0) decoder.end_strip(strip);
        for (std::uint32_t c = 0; c < image.width; ++c) {
            if (image.little_endian && image.bits_per_sample == 16) {
                row[c] = static_cast<std::uint16_t>((row[c] >> 8) | (row[c] << 8));
            }
            if (image.predictor == 2 && c > 0)
                row[c] = static_cast<std::uint16_t>((row[c] + row[c - 1]) & mask);
        }
        samples.insert(samples.end(), row.begin(), row.end());
    }
    pixdif::close_input();
    return samples;
}

struct Outcome {
    int exit_status = -1;
    std::string err;
    std::vector<std::uint16_t> samples;
};

// Runs decode in a child, whose refusals end it as they end the tool.
Outcome run_in_child(const std::function<std::vector<std::uint16_t>()>& decode, const std::string& stem) {
    const std::string err_path = stem + ".stderr";
    const std::string samples_path = stem + ".samples";
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        if (std::freopen(err_path.c_str(), "w", stderr) == nullptr) _exit(127);
        const std::vector<std::uint16_t> samples = exiting_on_fault(decode);
        std::FILE* out = std::fopen(samples_path.c_str(), "wb");
        if (out == nullptr) _exit(127);
        std::fwrite(samples.data(), sizeof samples[0], samples.size(), out);
        std::fclose(out);
        _exit(0);
    }
    Outcome outcome;
    int status = 0;
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) {
        outcome.exit_status = WEXITSTATUS(status);
    }
    outcome.err = read_text(err_path);
    if (outcome.exit_status == 0) {
        const Bytes bytes = read_file(samples_path);
        outcome.samples.resize(bytes.size() / 2);
        std::memcpy(outcome.samples.data(), bytes.data(), outcome.samples.size() * 2);
    }
    std::remove(err_path.c_str());
    std::remove(samples_path.c_str());
    return outcome;
}

// Smooth structure and noise, so that LZW strings and PackBits runs have every length.
std::vector<std::uint16_t> camera_samples(std::uint32_t width, std::uint32_t height, std::uint32_t bits) {
    std::vector<std::uint16_t> samples;
    std::uint32_t seed = 7;
    const std::uint32_t mask = (1u << bits) - 1;
    for (std::uint32_t r = 0; r < height; ++r) {
        for (std::uint32_t c = 0; c < width; ++c) {
            const std::uint32_t smooth = (r * 37 + c * 11) % 4000 + ((c / 64) % 3 == 0 ? 0 : 20000);
            const std::uint32_t noise = (next_random(seed) >> 16) % (r % 5 == 0 ? 1 : 24);
            samples.push_back(
                static_cast<std::uint16_t>(((bits == 8 ? smooth >> 6 : smooth) + noise) & mask));
        }
    }
    return samples;
}

using StripMaker = std::function<std::vector<Bytes>(const Image&)>;

// The bytes are made in the test itself, so that listing the cases costs nothing.
struct Case {
    std::string name;
    Image image;                       // without samples: camera_samples fills them in
    StripMaker strips;                 // the image's strips; empty: the samples encoded as libtiff would
    std::size_t cut = 0;               // bytes removed from the end of the file
    std::string message;               // what the plain path stops with, empty when it does not
    std::uint32_t first_strip_at = 0;  // where the strips start, when not right after the IFD
    bool rows_as_made = false;         // strips made here that hold the image's samples as they are
};

Image layout(std::uint32_t width, std::uint32_t height, std::uint32_t bits, std::uint32_t compression,
             std::uint32_t rows, bool little_endian = false, std::uint32_t predictor = 1) {
    Image image;
    image.width = width;
    image.height = height;
    image.bits_per_sample = bits;
    image.compression = compression;
    image.rows_per_strip = rows;
    image.little_endian = little_endian;
    image.predictor = predictor;
    return image;
}

// The image's single strip, encoded with the given changes.
StripMaker one_strip(const std::function<Bytes(const Image&)>& make) {
    return [make](const Image& image) { return std::vector<Bytes>{make(image)}; };
}

StripMaker bytes(const Bytes& strip) {
    return [strip](const Image&) { return std::vector<Bytes>{strip}; };
}

std::vector<Case> cases() {
    std::vector<Case> all;
    // Whole images: every decoder at both depths and byte orders, with and without the predictor,
    // in files of more than the input buffer's 1 MiB; then cut inside the last strip, at even and
    // odd distances from the end.
    for (const std::uint32_t compression : {1u, 5u, 32773u, 8u, 50000u}) {
        const std::string kind = compression == 1       ? "Raw"
                                 : compression == 5     ? "Lzw"
                                 : compression == 32773 ? "PackBits"
                                 : compression == 8     ? "Deflate"
                                                        : "Zstd";
        const std::string cut_message = compression == 1       ? "too few codes."
                                        : compression == 5     ? "LZW too few codes."
                                        : compression == 32773 ? "MPB too few codes."
                                        : compression == 8     ? "Deflate too few codes."
                                                               : "ZSTD too few codes.";
        all.push_back({kind + "16BigEndian", layout(1000, 600, 16, compression, 5), {}, 0, ""});
        all.push_back(
            {kind + "16LittleEndianPredictor", layout(999, 601, 16, compression, 7, true, 2), {}, 0, ""});
        all.push_back({kind + "8Predictor", layout(1001, 1100, 8, compression, 3, false, 2), {}, 0, ""});
        // One strip for the image: runs and strings go on across rows.
        all.push_back({kind + "8OneStrip", layout(333, 50, 8, compression, 0), {}, 0, ""});
        all.push_back({kind + "16Narrow", layout(3, 40, 16, compression, 4), {}, 0, ""});
        all.push_back({kind + "16CutEven", layout(700, 30, 16, compression, 0), {}, 1000, cut_message});
        all.push_back({kind + "16CutOdd", layout(700, 30, 16, compression, 0, true), {}, 1001, cut_message});
        all.push_back({kind + "8Cut", layout(700, 30, 8, compression, 4), {}, 333, cut_message});
    }
    // The first strip starts on the input buffer's last byte, so that its first bytes, an LZW
    // strip's first code or a PackBits header and its byte, straddle a refill.
    constexpr std::uint32_t buffer_end = (1u << 20) - 1;
    all.push_back({"RawAtBufferEnd", layout(300, 9, 16, 1, 4), {}, 0, "", buffer_end});
    all.push_back({"LzwAtBufferEnd", layout(300, 9, 16, 5, 4), {}, 0, "", buffer_end});
    all.push_back({"PackBitsAtBufferEnd", layout(300, 9, 16, 32773, 4), {}, 0, "", buffer_end});
    all.push_back({"DeflateAtBufferEnd", layout(300, 9, 16, 8, 4), {}, 0, "", buffer_end});
    all.push_back({"ZstdAtBufferEnd", layout(300, 9, 16, 50000, 4), {}, 0, "", buffer_end});
    // Rows longer than the input buffer, whole and cut.
    all.push_back({"Raw16RowLongerThanBuffer", layout(600001, 2, 16, 1, 1), {}, 0, ""});
    all.push_back({"Raw16RowLongerThanBufferCut", layout(600001, 2, 16, 1, 1), {}, 700001, "too few codes."});
    // The whole last strip lies past the end of the file.
    all.push_back({"Raw16StripPastEnd", layout(64, 8, 16, 1, 4), {}, 64 * 4 * 2, "too few codes."});
    // The strip budget runs out inside a row, or has a byte over.
    const auto packed_with = [](int change) {
        return one_strip([change](const Image& image) {
            Bytes strip = pack_rows(image, 0, image.height);
            if (change < 0) strip.pop_back();
            if (change > 0) strip.push_back(0);
            return strip;
        });
    };
    all.push_back({"RawTooFew", layout(40, 3, 16, 1, 0), packed_with(-1), 0, "too few codes."});
    all.push_back({"RawTooMany", layout(40, 3, 16, 1, 0), packed_with(1), 0, "too many codes."});

    // LZW: strings longer than eight bytes from flat rows, a Clear every few codes, and broken
    // framing.
    all.push_back({"LzwLongStrings", layout(4000, 20, 16, 5, 0), one_strip([](const Image& image) {
                       Image flat = image;
                       std::fill(flat.samples.begin(), flat.samples.end(), std::uint16_t{0x4242});
                       return lzw_encode(pack_rows(flat, 0, flat.height));
                   }),
                   0, ""});
    // A small alphabet in one strip: strings of every length from a few bytes to a few dozen,
    // ending at every distance from a row's end, where the bulk path takes several codes at a time.
    for (const std::uint32_t width : {61u, 150u, 1021u}) {
        all.push_back({"LzwSmallAlphabet" + std::to_string(width), layout(width, 90, 8, 5, 0),
                       one_strip([](const Image& image) {
                           Image patterned = image;
                           for (std::uint32_t r = 0; r < image.height; ++r) {
                               for (std::uint32_t c = 0; c < image.width; ++c) {
                                   patterned.samples[std::size_t{r} * image.width + c] =
                                       static_cast<std::uint16_t>((r * 7 + c / 3) % 5);
                               }
                           }
                           return lzw_encode(pack_rows(patterned, 0, patterned.height));
                       }),
                       0, ""});
    }
    const auto lzw_with = [](std::uint32_t clear_at, int change, std::uint32_t extra_rows) {
        return one_strip([=](const Image& image) {
            Image taller = image;
            taller.height += extra_rows;
            taller.samples.resize(std::size_t{taller.width} * taller.height, 1);
            LzwOptions options;
            options.clear_at = clear_at;
            Bytes strip = lzw_encode(pack_rows(taller, 0, taller.height), options);
            if (change < 0) strip.resize(strip.size() > 3 ? strip.size() - 3 : 0);
            if (change > 0) strip.push_back(0);
            return strip;
        });
    };
    // Long strings that outgrow the decoder's arena, whole and cut among them.
    const Bytes branches = lzw_long_branches(997).bytes();
    const auto branch_rows =
        static_cast<std::uint32_t>(lzw_reference_decode(lzw_long_branches(997).codes()).size() / 997);
    all.push_back({"LzwLongBranches", layout(997, branch_rows, 8, 5, 0), bytes(branches), 0, ""});
    all.push_back({"LzwLongBranchesCut", layout(997, branch_rows, 8, 5, 0), bytes(branches), 2500,
                   "LZW too few codes."});
    all.push_back({"LzwFrequentClears", layout(500, 40, 8, 5, 0), lzw_with(300, 0, 0), 0, ""});
    all.push_back(
        {"LzwBudgetEndsInData", layout(500, 40, 8, 5, 0), lzw_with(4096, -1, 0), 0, "LZW too few codes."});
    all.push_back(
        {"LzwByteAfterEnd", layout(500, 40, 8, 5, 0), lzw_with(4096, 1, 0), 0, "LZW too many codes."});
    all.push_back(
        {"LzwDataLeft", layout(500, 39, 8, 5, 0), lzw_with(4096, 0, 1), 0, "LZW missing end of codes."});

    // PackBits: no-operation headers between runs, runs across rows, and runs cut by the budget
    // or by the end of the file.
    all.push_back({"PackBitsNoOperations", layout(10, 2, 8, 32773, 0),
                   bytes({128, 2, 1, 2, 3, 128, 128, 254, 7, 0, 9, 128, 252, 5, 1, 6, 7, 251, 8}), 0, ""});
    const Bytes runs_past_row = {250, 4, 0, 1, 255, 2};  // 7 copies over rows of 5
    all.push_back({"PackBitsRunAcrossRows", layout(5, 2, 8, 32773, 0), bytes(runs_past_row), 0, ""});
    all.push_back({"PackBitsStripPastEnd", layout(5, 2, 8, 32773, 0), bytes(runs_past_row),
                   runs_past_row.size(), "MPB too few codes."});
    all.push_back({"PackBitsRepeatByteCut", layout(5, 2, 8, 32773, 0), bytes({1, 4, 5, 249, 6}), 1,
                   "MPB too few codes."});
    // A literal run that the file cuts inside a 16-bit sample.
    all.push_back({"PackBits16LiteralCut", layout(3, 1, 16, 32773, 0, true), bytes({5, 1, 2, 3, 4, 5, 6}), 1,
                   "MPB too few codes."});
    all.push_back({"PackBitsBudgetEndsBeforeRepeatByte", layout(5, 2, 8, 32773, 0), bytes({1, 4, 5, 247}), 0,
                   "MPB too few codes."});
    all.push_back({"PackBitsBudgetEndsBeforeHeader", layout(5, 2, 8, 32773, 0),
                   bytes({3, 1, 2, 3, 4, 252, 9}), 0, "MPB too few codes."});
    // Runs taken whole by the bulk path, then a header that the file cuts off.
    all.push_back({"PackBitsRunsThenHeaderCut", layout(898, 1, 8, 32773, 0),
                   [](const Image&) {
                       Bytes strip = {129, 7};
                       for (std::uint8_t run = 0; run < 6; ++run) {
                           strip.push_back(127);
                           for (std::uint8_t k = 0; k < 128; ++k)
                               strip.push_back(static_cast<std::uint8_t>(3 * k + run));
                       }
                       strip.insert(strip.end(), {0, 0});
                       return std::vector<Bytes>{strip};
                   },
                   2, "MPB too few codes."});
    // Runs of every length about the bulk path's 16-byte pieces and its 32-byte first step, literal
    // and replicate in turn or in a repeating pattern with no-operation headers, so that they end
    // on and about a row's last bytes and the strip's, whole and cut.
    const auto step_runs = [](std::uint32_t pattern) {
        return one_strip([pattern](const Image& image) {
            const std::size_t total = std::size_t{image.width} * image.height * (image.bits_per_sample / 8);
            constexpr std::size_t lengths[] = {15, 16, 17, 1, 31, 32, 33, 2, 34, 128, 47, 48, 49, 127, 3};
            Bytes strip;
            std::size_t made = 0;
            for (std::size_t k = 0; made < total; ++k) {
                const std::size_t length = std::min(lengths[k % std::size(lengths)], total - made);
                const bool literal = length == 1 || (pattern >> (k % 5) & 1) != 0;
                if (k % 7 == 3) strip.push_back(packbits_no_operation);
                if (literal) {
                    strip.push_back(static_cast<std::uint8_t>(length - 1));
                    for (std::size_t b = 0; b < length; ++b)
                        strip.push_back(static_cast<std::uint8_t>(k * 13 + b));
                } else {
                    strip.insert(strip.end(),
                                 {static_cast<std::uint8_t>(257 - length), static_cast<std::uint8_t>(k)});
                }
                made += length;
            }
            return strip;
        });
    };
    // A literal run as long as the first step whose last byte the strip's budget leaves out.
    all.push_back({"PackBitsBudgetEndsInStep", layout(64, 1, 8, 32773, 0),
                   [](const Image&) {
                       Bytes strip = literal_run(Bytes(32, 5));
                       const Bytes cut = literal_run(Bytes(32, 6));
                       strip.insert(strip.end(), cut.begin(), cut.end() - 1);
                       return std::vector<Bytes>{strip};
                   },
                   0, "MPB too few codes."});
    for (const std::uint32_t width : {33u, 144u, 145u, 401u}) {
        const std::string name = "PackBitsStepRuns" + std::to_string(width);
        all.push_back({name + "Alternating", layout(width, 30, 8, 32773, 0), step_runs(0b01010), 0, ""});
        all.push_back({name + "Mixed16", layout(width, 15, 16, 32773, 0), step_runs(0b10011), 0, ""});
        all.push_back(
            {name + "Cut", layout(width, 30, 8, 32773, 0), step_runs(0b00110), 40, "MPB too few codes."});
    }
    all.push_back(
        {"PackBitsRunTooLong", layout(5, 2, 8, 32773, 0), bytes({246, 3}), 0, "MPB too many codes."});

    // Deflate and Zstandard streams that end too soon, hold more than their rows, have bytes after
    // their end, or are damaged; the library's own encoders make them.
    const auto stream_with = [](const Compressor& compress, std::uint32_t extra_rows, std::ptrdiff_t change) {
        return one_strip([=](const Image& image) {
            Image taller = image;
            taller.height += extra_rows;
            taller.samples.resize(std::size_t{taller.width} * taller.height, 3);
            Bytes strip = compress(pack_rows(taller, 0, taller.height));
            if (change < 0) strip.resize(strip.size() - static_cast<std::size_t>(-change));
            if (change > 0) strip.insert(strip.end(), static_cast<std::size_t>(change), 0);
            return strip;
        });
    };
    const auto damaged = [](const Compressor& compress, std::size_t from_end) {
        return one_strip([=](const Image& image) {
            Bytes strip = compress(pack_rows(image, 0, image.height));
            strip[strip.size() - from_end] ^= 0x5a;
            return strip;
        });
    };
    for (const std::uint32_t compression : {8u, 50000u}) {
        const Compressor compress = compressor_for(compression);
        const std::string kind = compression == 8 ? "Deflate" : "Zstd";
        const std::string word = compression == 8 ? "Deflate " : "ZSTD ";
        const Image image = layout(500, 40, 8, compression, 0);
        all.push_back(
            {kind + "StreamEndsEarly", image, stream_with(compress, 0, -3), 0, word + "too few codes."});
        all.push_back(
            {kind + "ByteAfterEnd", image, stream_with(compress, 0, 1), 0, word + "too many codes."});
        all.push_back({kind + "RowsLeft", layout(500, 39, 8, compression, 0), stream_with(compress, 1, 0), 0,
                       word + "too many codes."});
        // A flipped byte in the checksum at the stream's end.
        all.push_back({kind + "BadChecksum", image, damaged(compress, 2), 0, word + "data error."});
    }
    // A short last strip whose stream holds a whole strip's rows, the rows past the image's
    // dropped: after strips decoded whole, as the image's only strip, and with a damaged checksum.
    const auto padded_last = [](const Compressor& compress, bool bad_checksum) -> StripMaker {
        return [=](const Image& image) {
            std::vector<Bytes> strips = encode_strips(image, compress);
            const std::uint32_t rows = rows_per_strip(image);
            const auto first = static_cast<std::uint32_t>(strips.size() - 1) * rows;
            Image padded = image;
            padded.height = first + rows;
            padded.samples.resize(std::size_t{padded.width} * padded.height, 3);
            strips.back() = compress(pack_rows(padded, first, rows));
            if (bad_checksum) strips.back().back() ^= 0x01;
            return strips;
        };
    };
    all.push_back({"DeflatePaddedLastStrip", layout(700, 30, 16, 8, 8, false, 2),
                   padded_last(deflate_compressor, false), 0, "", 0, true});
    all.push_back({"DeflatePaddedOnlyStrip", layout(500, 40, 8, 8, 64),
                   padded_last(deflate_compressor, false), 0, "", 0, true});
    all.push_back({"DeflatePaddedBadChecksum", layout(700, 30, 8, 8, 8),
                   padded_last(deflate_compressor, true), 0, "Deflate data error."});
    all.push_back({"ZstdPaddedLastStrip", layout(701, 30, 8, 50000, 8, true, 2),
                   padded_last(zstd_compressor, false), 0, "", 0, true});
    all.push_back({"ZstdPaddedBadChecksum", layout(700, 30, 16, 50000, 8), padded_last(zstd_compressor, true),
                   0, "ZSTD data error."});
    // Strips decoded whole, then a last strip that has lost the end of its checksum, which only
    // the end of the strip finds; and strips too large to be decoded whole.
    all.push_back({"DeflateChecksumCut", layout(700, 30, 16, 8, 4), {}, 2, "Deflate too few codes."});
    all.push_back({"DeflateStripLargerThanWhole", layout(600001, 3, 16, 8, 1), {}, 0, ""});
    all.push_back(
        {"DeflateStripLargerThanWholeCut", layout(600001, 3, 16, 8, 1), {}, 3, "Deflate too few codes."});
    // A Deflate block of a type that does not exist, right after the zlib header.
    all.push_back({"DeflateBadBlock", layout(5, 2, 8, 8, 0), bytes({0x78, 0x9c, 0x07, 0, 0}), 0,
                   "Deflate data error."});
    return all;
}

class FastPath : public ::testing::TestWithParam<Case> {};

TEST_P(FastPath, AgreesWithByteByByteDecoding) {
    const Case& test = GetParam();
    Image image = test.image;
    image.samples = camera_samples(image.width, image.height, image.bits_per_sample);
    const std::vector<Bytes> strips =
        test.strips ? test.strips(image) : encode_strips(image, compressor_for(image.compression));
    const Fixture fixture = strips_last(image, strips, test.first_strip_at);
    ASSERT_LT(test.cut, fixture.file.size());
    const Bytes file(fixture.file.begin(), fixture.file.end() - static_cast<std::ptrdiff_t>(test.cut));
    const std::string path = temp_file("in.tif", file);
    const Outcome plain =
        run_in_child([&] { return decode_plainly(path, image, fixture); }, temp_path("plain"));
    const Outcome fast = run_in_child([&] { return decode_image(path).samples; }, temp_path("fast"));
    EXPECT_EQ(plain.err, test.message.empty() ? "" : path + " : " + test.message + "\n");
    EXPECT_EQ(fast.exit_status, plain.exit_status);
    EXPECT_EQ(fast.err, plain.err);
    ASSERT_EQ(fast.samples.size(), plain.samples.size());
    for (std::size_t k = 0; k < plain.samples.size(); ++k) {
        ASSERT_EQ(fast.samples[k], plain.samples[k]) << "sample " << k;
    }
    // Whole images encoded from their samples come back as they were made.
    if ((!test.strips || test.rows_as_made) && test.cut == 0) {
        EXPECT_EQ(plain.samples, image.samples);
    }
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Files, FastPath, ::testing::ValuesIn(cases()), CaseName());

// Rows of at most the output buffer go in whole, longer ones byte by byte: the pixel bytes of
// both are the samples, high byte first, one row per strip.
TEST(FastPathWriter, LongAndShortRowsStoreTheirSamples) {
    for (const std::int32_t bits : {8, 16}) {
        for (const std::int32_t width : {5000, 1 << 20 | 3}) {
            const std::uint32_t height = 3;
            const auto columns = static_cast<std::uint32_t>(width);
            const std::vector<std::uint16_t> samples = random_samples(std::size_t{columns} * height, 1);
            SampleRows rows(columns, height, samples);
            const std::string path =
                temp_path("out" + std::to_string(bits) + "_" + std::to_string(width) + ".tif");
            write_tiff_or_exit(path.c_str(), width, static_cast<std::int32_t>(height), bits, rows.raster(),
                               nullptr);
            const Bytes file = read_file(path);
            Bytes expected;
            for (const std::uint16_t sample : samples) {
                if (bits == 16) expected.push_back(static_cast<std::uint8_t>(sample >> 8));
                expected.push_back(static_cast<std::uint8_t>(sample));
            }
            ASSERT_GE(file.size(), 8 + expected.size());
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), file.begin() + 8))
                << bits << " bits, width " << width;
        }
    }
}

// The differencing is undone a vector pair at a time, with the rest of the row one sample at a
// time: every depth and widths around the pairs of 16 and 32 samples come back as stored.
TEST(FastPathPredictor, UndoesDifferencingAtEveryDepth) {
    for (std::uint32_t bits = 1; bits <= 16; ++bits) {
        for (const std::uint32_t width : {5u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 67u, 1001u}) {
            Image image = layout(width, 3, bits, 1, 0, bits == 16, 2);
            image.samples = camera_samples(width, 3, bits);
            const std::string path = temp_file("predictor.tif", build_tiff(image));
            EXPECT_EQ(decode_image(path).samples, image.samples) << bits << " bits, width " << width;
        }
    }
}

}  // namespace
