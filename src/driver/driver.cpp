// The runs: one pair of files, or a batch of first inputs against one second input; the offset
// text and the difference of two rows.
//
// Both inputs are read side by side, a row of each in turn, and each row of the result goes to
// the output as soon as it is made, so a run holds a few rows whatever the size of its frames.
// Every refusal on the way unwinds to run_pair_with, which takes back the output, closes both
// inputs and gives the fault to its caller.
#include "driver/driver.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "diagnostics/diagnostics.hpp"
#include "raster/raster.hpp"
#include "tiff_read/input.hpp"
#include "tiff_read/input_state.hpp"
#include "tiff_read/read_ahead.hpp"
#include "tiff_read/tiff_read.hpp"
#include "tiff_write/output_file.hpp"
#include "tiff_write/tiff_write.hpp"

namespace pixdif {

namespace {

// Past the white space and the sign that C's conversion takes; true for a minus.
bool skip_to_digits(const char*& text) {
    while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\v' || *text == '\f' ||
           *text == '\r') {
        ++text;
    }
    bool negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        ++text;
    }
    return negative;
}

}  // namespace

std::int32_t parse_offset(const char* text) {
    const bool negative = skip_to_digits(text);
    // Unsigned, so that any number of digits wraps modulo 2^32 instead of overflowing.
    std::uint32_t value = 0;
    while (*text >= '0' && *text <= '9') {
        value = value * 10u + static_cast<std::uint32_t>(*text - '0');
        ++text;
    }
    if (negative) value = 0u - value;
    return static_cast<std::int32_t>(value);
}

std::int32_t parse_clamped_offset(const char* text) {
    const bool negative = skip_to_digits(text);
    // Once past the limit the value stays there, so no number of digits overflows.
    std::int32_t value = 0;
    while (*text >= '0' && *text <= '9') {
        value = std::min(clamped_offset_limit, value * 10 + (*text - '0'));
        ++text;
    }
    return negative ? -value : value;
}

// The low 16 bits of a 32-bit sum, formed unsigned so that nothing overflows; an 8-bit first
// row is widened as it is read.
template <typename First>
void difference_16(const First* first, const std::uint16_t* second, std::uint32_t shift, std::size_t width,
                   std::uint16_t* result) {
    for (std::size_t c = 0; c < width; ++c)
        result[c] = static_cast<std::uint16_t>(first[c] + shift - second[c]);
}

// The low 8 bits of a sum depend only on the low 8 bits of its terms, so a result of 8 bits or
// fewer is formed in bytes; a 16-bit first row gives its low bytes.
template <typename First>
void difference_8(const First* first, const std::uint8_t* second, std::uint32_t shift, std::size_t width,
                  std::uint8_t* result) {
    const auto low_shift = static_cast<std::uint8_t>(shift);
    for (std::size_t c = 0; c < width; ++c) {
        result[c] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(first[c]) + low_shift - second[c]);
    }
}

namespace {

// A row loop called with the rows' samples as they are: bytes or 16-bit samples for the first row,
// and for the second row and the result, which has the second's sample size.
template <typename Loop>
void with_row_samples(const RowView& first, const RowView& second, void* result, Loop loop) {
    if (second.bytes_per_sample == 1) {
        const auto* b = static_cast<const std::uint8_t*>(second.samples);
        auto* out = static_cast<std::uint8_t*>(result);
        if (first.bytes_per_sample == 1) {
            loop(static_cast<const std::uint8_t*>(first.samples), b, out);
        } else {
            loop(static_cast<const std::uint16_t*>(first.samples), b, out);
        }
        return;
    }
    const auto* b = static_cast<const std::uint16_t*>(second.samples);
    auto* out = static_cast<std::uint16_t*>(result);
    if (first.bytes_per_sample == 1) {
        loop(static_cast<const std::uint8_t*>(first.samples), b, out);
    } else {
        loop(static_cast<const std::uint16_t*>(first.samples), b, out);
    }
}

}  // namespace

void difference_row(const RowView& first, const RowView& second, std::int32_t offset, std::uint32_t width,
                    void* result) {
    const auto shift = static_cast<std::uint32_t>(offset);
    with_row_samples(first, second, result, [shift, width](const auto* a, const auto* b, auto* out) {
        if constexpr (sizeof *out == 1) {
            difference_8(a, b, shift, width, out);
        } else {
            difference_16(a, b, shift, width, out);
        }
    });
}

namespace {

// The clamped sum, in 16-bit steps that each stop at 0 and 65535 as the processor's saturating
// lanes do, so that eight samples go at once where a wider sum would take four: the part of
// first - second above 0 and the part below (one of them 0), the offset added in up to two steps
// of at most 65535 or taken off the same way, then the depth's maximum. Exact for an offset
// within clamped_offset_limit of 0: when a step stops at an end, the sum is past that end, and
// the steps after it cannot bring it back.
// Two 8-bit samples take the same steps in 8-bit lanes, sixteen at once, each step at most 255:
// an offset past 510 either way already puts every sum past the same end.
struct ClampSteps {
    std::uint16_t raise = 0;  // the offset above 0, in two steps
    std::uint16_t raise_more = 0;
    std::uint16_t lower = 0;  // the offset below 0, in two steps
    std::uint16_t lower_more = 0;
    std::uint16_t maximum = 0;  // 2^bits - 1
    std::uint8_t byte_raise = 0;
    std::uint8_t byte_raise_more = 0;
    std::uint8_t byte_lower = 0;
    std::uint8_t byte_lower_more = 0;
};

// The offset's size as two steps of at most step_limit.
void split_offset(std::uint32_t size, std::uint32_t step_limit, std::uint32_t& first_step,
                  std::uint32_t& second_step) {
    first_step = std::min(size, step_limit);
    second_step = std::min(size - first_step, step_limit);
}

ClampSteps clamp_steps(std::int32_t offset, std::uint32_t bits_per_sample) {
    const auto size = static_cast<std::uint32_t>(offset < 0 ? -offset : offset);
    std::uint32_t first_step = 0;
    std::uint32_t second_step = 0;
    std::uint32_t first_byte_step = 0;
    std::uint32_t second_byte_step = 0;
    split_offset(size, 0xffff, first_step, second_step);
    split_offset(size, 0xff, first_byte_step, second_byte_step);
    ClampSteps steps;
    (offset < 0 ? steps.lower : steps.raise) = static_cast<std::uint16_t>(first_step);
    (offset < 0 ? steps.lower_more : steps.raise_more) = static_cast<std::uint16_t>(second_step);
    (offset < 0 ? steps.byte_lower : steps.byte_raise) = static_cast<std::uint8_t>(first_byte_step);
    (offset < 0 ? steps.byte_lower_more : steps.byte_raise_more) =
        static_cast<std::uint8_t>(second_byte_step);
    steps.maximum = static_cast<std::uint16_t>((std::uint32_t{1} << std::min(bits_per_sample, 16u)) - 1);
    return steps;
}

std::uint16_t add_saturated(std::uint16_t a, std::uint16_t b) {
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(std::uint32_t{a} + b, 0xffff));
}

std::uint16_t subtract_saturated(std::uint16_t a, std::uint16_t b) {
    return a > b ? static_cast<std::uint16_t>(a - b) : std::uint16_t{0};
}

std::uint16_t clamped_sample(std::uint16_t first, std::uint16_t second, const ClampSteps& steps) {
    const std::uint16_t above = subtract_saturated(first, second);
    const std::uint16_t below = subtract_saturated(second, first);
    std::uint16_t sum = subtract_saturated(add_saturated(above, steps.raise), below);
    sum = subtract_saturated(subtract_saturated(add_saturated(sum, steps.raise_more), steps.lower),
                             steps.lower_more);
    return static_cast<std::uint16_t>(sum - subtract_saturated(sum, steps.maximum));
}

template <typename First, typename Result>
inline constexpr bool in_byte_lanes =
    std::is_same_v<First, std::uint8_t>&& std::is_same_v<Result, std::uint8_t>;

#if defined(__SSE2__)
// The processor's saturating lanes: eight of 16 bits, which take samples of either size, or
// sixteen of 8 bits for two rows of bytes.
struct WordLanes {
    static constexpr std::size_t count = 8;
    static __m128i load(const std::uint16_t* samples) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples));
    }
    static __m128i load(const std::uint8_t* samples) {
        return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(samples)),
                                 _mm_setzero_si128());
    }
    static void store(std::uint16_t* samples, __m128i lanes) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(samples), lanes);
    }
    // A byte result's lanes are at most 255, which the packing keeps.
    static void store(std::uint8_t* samples, __m128i lanes) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(samples), _mm_packus_epi16(lanes, lanes));
    }
    static __m128i splat(std::uint32_t value) { return _mm_set1_epi16(static_cast<short>(value)); }
    static __m128i add_saturated(__m128i a, __m128i b) { return _mm_adds_epu16(a, b); }
    static __m128i subtract_saturated(__m128i a, __m128i b) { return _mm_subs_epu16(a, b); }
    static __m128i subtract(__m128i a, __m128i b) { return _mm_sub_epi16(a, b); }
};
struct ByteLanes {
    static constexpr std::size_t count = 16;
    static __m128i load(const std::uint8_t* samples) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples));
    }
    static void store(std::uint8_t* samples, __m128i lanes) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(samples), lanes);
    }
    static __m128i splat(std::uint32_t value) { return _mm_set1_epi8(static_cast<char>(value)); }
    static __m128i add_saturated(__m128i a, __m128i b) { return _mm_adds_epu8(a, b); }
    static __m128i subtract_saturated(__m128i a, __m128i b) { return _mm_subs_epu8(a, b); }
    static __m128i subtract(__m128i a, __m128i b) { return _mm_sub_epi8(a, b); }
};

// The offset's steps in the lanes' size.
struct LaneSteps {
    std::uint32_t raise;
    std::uint32_t raise_more;
    std::uint32_t lower;
    std::uint32_t lower_more;
    std::uint32_t maximum;
};

// The whole groups of lanes of a row; gives the samples done.
template <typename Lanes, bool lowering, bool capped, typename First, typename Result>
std::size_t clamp_in_lanes(const First* first, const Result* second, const LaneSteps& steps,
                           std::size_t width, Result* result) {
    const __m128i raise = Lanes::splat(steps.raise);
    const __m128i raise_more = Lanes::splat(steps.raise_more);
    const __m128i lower = Lanes::splat(steps.lower);
    const __m128i lower_more = Lanes::splat(steps.lower_more);
    const __m128i maximum = Lanes::splat(steps.maximum);
    std::size_t c = 0;
    for (; c + Lanes::count <= width; c += Lanes::count) {
        const __m128i a = Lanes::load(first + c);
        const __m128i b = Lanes::load(second + c);
        __m128i sum = Lanes::subtract_saturated(a, b);
        if constexpr (lowering) {
            sum = Lanes::subtract_saturated(Lanes::subtract_saturated(sum, lower), lower_more);
        } else {
            sum =
                Lanes::subtract_saturated(Lanes::add_saturated(sum, raise), Lanes::subtract_saturated(b, a));
            sum = Lanes::add_saturated(sum, raise_more);
        }
        if constexpr (capped) sum = Lanes::subtract(sum, Lanes::subtract_saturated(sum, maximum));
        Lanes::store(result + c, sum);
    }
    return c;
}
#endif

// Eight samples at a time in the processor's saturating lanes, or sixteen for two rows of bytes,
// the rest one by one with the same steps. A raising offset needs no lowering steps, a lowering one
// neither the part below 0 nor the raising steps, and the lanes' own depth no cap: each loop has
// only its own. An 8-bit result from a 16-bit first row takes its whole samples, not their low
// bytes as the wrapping sum may.
template <bool lowering, bool capped, typename First, typename Result>
void clamped_difference(const First* first, const Result* second, const ClampSteps& steps, std::size_t width,
                        Result* result) {
    std::size_t c = 0;
#if defined(__SSE2__)
    if constexpr (in_byte_lanes<First, Result>) {
        const LaneSteps bytes{steps.byte_raise, steps.byte_raise_more, steps.byte_lower,
                              steps.byte_lower_more, steps.maximum};
        c = clamp_in_lanes<ByteLanes, lowering, capped>(first, second, bytes, width, result);
    } else {
        const LaneSteps words{steps.raise, steps.raise_more, steps.lower, steps.lower_more, steps.maximum};
        c = clamp_in_lanes<WordLanes, lowering, capped>(first, second, words, width, result);
    }
#endif
    for (; c < width; ++c)
        result[c] = static_cast<Result>(clamped_sample(first[c], second[c], steps));
}

template <typename First, typename Result>
void clamped_difference_with(const First* first, const Result* second, const ClampSteps& steps,
                             std::size_t width, Result* result) {
    const bool lowering = steps.lower != 0;
    const bool capped = steps.maximum != (in_byte_lanes<First, Result> ? 0xff : 0xffff);
    if (lowering && capped) {
        clamped_difference<true, true>(first, second, steps, width, result);
    } else if (lowering) {
        clamped_difference<true, false>(first, second, steps, width, result);
    } else if (capped) {
        clamped_difference<false, true>(first, second, steps, width, result);
    } else {
        clamped_difference<false, false>(first, second, steps, width, result);
    }
}

}  // namespace

void clamped_difference_row(const RowView& first, const RowView& second, std::int32_t offset,
                            std::uint32_t bits_per_sample, std::uint32_t width, void* result) {
    const ClampSteps steps = clamp_steps(offset, bits_per_sample);
    with_row_samples(first, second, result, [&steps, width](const auto* a, const auto* b, auto* out) {
        clamped_difference_with(a, b, steps, width, out);
    });
}

namespace {

// An input's record, made per run and released after it: the reader keeps nothing of its own.
// A run's records for the length of one call, for a caller that holds none.
struct CallRecords {
    RunRecords records;
    bool made = make_run_records(records);
    CallRecords() = default;
    CallRecords(const CallRecords&) = delete;
    CallRecords& operator=(const CallRecords&) = delete;
    ~CallRecords() { release_run_records(records); }
};

// The threads of a run, given to both its inputs for the call, and stopped after it: records held
// across runs keep no threads of a finished one.
struct ThreadsRecord {
    DecodeThreads* threads;
    InputState* first;
    InputState* second;
    // The default count gives each page the threads it is worth; a chosen one, all of them.
    ThreadsRecord(ThreadCount count, InputState* first_input, InputState* second_input)
        : threads(make_decode_threads(count.count, !count.chosen)), first(first_input), second(second_input) {
        first->threads = threads;
        second->threads = threads;
    }
    ThreadsRecord(const ThreadsRecord&) = delete;
    ThreadsRecord& operator=(const ThreadsRecord&) = delete;
    ~ThreadsRecord() {
        first->threads = nullptr;
        second->threads = nullptr;
        release_decode_threads(threads);
    }
};

struct FreeText {
    void operator()(char* text) const { std::free(text); }
};
using Text = std::unique_ptr<char, FreeText>;

// A frame of the second input decoded and held, for the pairs that use it again: decoding an LZW
// dark frame again for every frame of a stack costs a third of the run. A larger one is decoded
// again each time, so that memory stays that of a few rows.
constexpr std::uint64_t held_frame_limit = std::uint64_t{64} << 20;
struct HeldFrame {
    unsigned char* samples = nullptr;
    std::size_t row_bytes = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t bits_per_sample = 0;
};
struct HeldSecond {
    std::vector<HeldFrame> frames;
    bool ready = false;  // every row of every frame is held: the second input is not read again
    HeldSecond() = default;
    HeldSecond(const HeldSecond&) = delete;
    HeldSecond& operator=(const HeldSecond&) = delete;
    ~HeldSecond();
};

void release_held(HeldSecond& held) {
    for (const HeldFrame& frame : held.frames)
        std::free(frame.samples);
    held.frames.clear();
    held.ready = false;
}

HeldSecond::~HeldSecond() {
    release_held(*this);
}

std::size_t sample_bytes(std::uint32_t bits_per_sample) {
    return bits_per_sample <= 8 ? 1 : 2;
}

// Room for a frame of the second input, or false when it cannot be had.
bool hold_frame(HeldSecond& held, std::uint64_t width, std::uint64_t height, std::uint32_t bits_per_sample) {
    const std::uint64_t row_bytes = width * sample_bytes(bits_per_sample);
    const std::uint64_t bytes = row_bytes * height;
    if (!memory_can_hold(bytes)) return false;
    auto* samples =
        static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(bytes == 0 ? 1 : bytes)));
    if (samples == nullptr) return false;
    held.frames.push_back(HeldFrame{samples, static_cast<std::size_t>(row_bytes),
                                    static_cast<std::int32_t>(width), static_cast<std::int32_t>(height),
                                    static_cast<std::int32_t>(bits_per_sample)});
    return true;
}

// What the two directories of a pair say: the second input's size and depth, which the result
// takes, and the first input's size.
struct Sizes {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t bits_per_sample = 0;
    std::int32_t first_width = 0;
    std::int32_t first_height = 0;
    bool operator==(const Sizes&) const = default;
};

// The frames of each input, from their chains, walked before any row is read.
struct Stack {
    std::uint64_t first_frames = 1;
    std::uint64_t second_frames = 1;
    TiffOutputPlan plan;
    bool operator==(const Stack&) const = default;
};

// One pair of files in the run: what reads them, the second input's held frames, and the output.
//
// What it reports is what reading the first input whole, then the second, then writing would
// report: a fault of the first input goes up at once; a fault of the second only once the first
// has been read to its end without one; the size check, and every fault of the output, only once
// both inputs were read to their ends. Stacks are read a pair of pages at a time, each pair as
// above: frame k of the first input with frame k of the second, or with its only frame read
// again. Across pairs the first fault in the order of reading wins: nothing of a later pair is
// read before a pair is done. Page counts that do not pair are reported once the first pair was
// opened and its size checked and both inputs were then read whole, the first then the second.
// A second input of one frame is followed past it, for a fault in its chain, only after the last
// pair. Every fault of the output comes last.
struct PairRun {
    InputState* first = nullptr;
    InputState* second = nullptr;  // null when every frame of the second input is held already
    const char* first_path = nullptr;
    const char* second_path = nullptr;
    HeldSecond* held = nullptr;
    OutputState* output = nullptr;
    std::uint64_t pair_index = 0;  // the pair of frames being read, from 0
    RunOptions options;
};

void read_to_end(InputState& input) {
    select_input(input);
    while (input.image.next_row < input.image.height)
        read_tiff_row();
}

// Before a fault of the second input goes up: the first input's faults win, wherever in its rows
// they are.
void read_first_to_end(void* context) {
    read_to_end(*static_cast<PairRun*>(context)->first);
}

void read_both_to_end(PairRun& run) {
    read_to_end(*run.first);
    if (run.second != nullptr) read_to_end(*run.second);
}

// The order of the two checks that wait for both inputs: read them to their ends, the first and
// then the second, so that any fault of theirs wins; then refuse.
[[noreturn]] void refuse_after_both(PairRun& run, const char* message) {
    read_both_to_end(run);
    fatal_message(message);
}

// The result takes the second input's size; a smaller first input has no sample for part of it.
void check_sizes(PairRun& run, const Sizes& sizes) {
    if (sizes.first_width < sizes.width || sizes.first_height < sizes.height) {
        refuse_after_both(run, "image size mismatch.");
    }
}

const HeldFrame& held_frame(const PairRun& run) {
    const std::vector<HeldFrame>& frames = run.held->frames;
    return frames[frames.size() == 1 ? 0 : run.pair_index];
}

void take_held_sizes(const PairRun& run, Sizes& sizes) {
    const HeldFrame& frame = held_frame(run);
    sizes.width = frame.width;
    sizes.height = frame.height;
    sizes.bits_per_sample = frame.bits_per_sample;
}

void open_inputs(PairRun& run, Sizes& sizes, Text& description) {
    run.pair_index = 0;
    select_input(*run.first);
    char* text = nullptr;
    open_tiff_image(run.first_path, &sizes.first_width, &sizes.first_height, nullptr, &text);
    description.reset(text);
    begin_tiff_rows();
    if (run.second == nullptr) {
        take_held_sizes(run, sizes);
        return;
    }
    select_input(*run.second);
    run.second->before_error = read_first_to_end;
    run.second->before_error_context = &run;
    // The second input's description is read as the first's is, for the faults it can have.
    char* second_description = nullptr;
    open_tiff_image(run.second_path, &sizes.width, &sizes.height, &sizes.bits_per_sample,
                    &second_description);
    std::free(second_description);
    begin_tiff_rows();
}

// Every page of the result planned from what the IFDs say: the second input's frame size and
// depth with the description of the first input's frame.
Stack walk_inputs(PairRun& run) {
    Stack stack;
    stack.plan.compression = run.options.compression;
    stack.plan.encode_threads = run.options.encode_threads;
    select_input(*run.first);
    stack.first_frames = walk_tiff_pages();
    TiffPageCursor first_cursor = first_tiff_page();
    TiffPageCursor second_cursor;
    if (run.second != nullptr) {
        select_input(*run.second);
        stack.second_frames = walk_tiff_pages();
        second_cursor = first_tiff_page();
    } else {
        stack.second_frames = run.held->frames.size();
    }
    if (stack.second_frames != 1 && stack.second_frames != stack.first_frames) return stack;
    for (std::uint64_t k = 0; k < stack.first_frames; ++k) {
        select_input(*run.first);
        if (k > 0) next_tiff_frame(first_cursor);
        const TiffFrameFacts first = tiff_frame_facts(first_cursor);
        TiffFrameFacts second;
        if (run.second != nullptr) {
            select_input(*run.second);
            if (k > 0 && stack.second_frames > 1) next_tiff_frame(second_cursor);
            second = tiff_frame_facts(second_cursor);
        } else {
            const HeldFrame& frame = run.held->frames[stack.second_frames == 1 ? 0 : k];
            second.width = static_cast<std::uint64_t>(frame.width);
            second.height = static_cast<std::uint64_t>(frame.height);
            second.bits_per_sample = static_cast<std::uint32_t>(frame.bits_per_sample);
        }
        // A size out of range is refused when its page is reached; the plan leaves it out.
        if (second.width < 0x80000000u && second.height < 0x80000000u) {
            plan_tiff_page(stack.plan,
                           TiffPageShape{static_cast<std::uint32_t>(second.width),
                                         static_cast<std::uint32_t>(second.height), second.bits_per_sample,
                                         first.description_length, first.kept_tags.count,
                                         first.kept_tags.value_size, first.kept_tags.classic_size});
        }
    }
    return stack;
}

// The rest of an input, every page after the one being read, for its faults.
void read_every_page(InputState& input) {
    read_to_end(input);
    char* description = nullptr;
    while (open_next_tiff_page(nullptr, nullptr, nullptr, &description)) {
        std::free(description);
        description = nullptr;
        begin_tiff_rows();
        read_to_end(input);
    }
}

// Frame counts that pair neither way: both inputs read whole, then refused.
void check_frame_counts(PairRun& run, const Stack& stack) {
    if (stack.second_frames == 1 || stack.second_frames == stack.first_frames) return;
    if (run.second != nullptr) run.second->before_error = nullptr;
    read_every_page(*run.first);
    if (run.second != nullptr) read_every_page(*run.second);
    fatal_message("page count mismatch.");
}

RowView row_view(std::int32_t bits_per_sample, const void* samples) {
    return RowView{samples, bits_per_sample <= 8 ? 1u : 2u};
}

// Room for the second input's only frame, taken before its first row, when a stack needs it again.
void hold_only_frame(PairRun& run, const Stack& stack) {
    if (run.second == nullptr || !run.held->frames.empty()) return;
    const ImageLayout& image = run.second->image;
    const std::uint64_t bytes =
        std::uint64_t{image.width} * sample_bytes(image.bits_per_sample) * image.height;
    if (stack.first_frames < 2 || stack.second_frames != 1 || bytes > held_frame_limit) return;
    hold_frame(*run.held, image.width, image.height, image.bits_per_sample);
}

// Both inputs a row at a time, each result row into the output while it can take them. The
// second's rows come from its held frame once that is ready, and fill it while it is not.
void write_difference(PairRun& run, std::int32_t offset, const Sizes& sizes, void* result, bool& output_ok) {
    const bool byte_rows = sizes.bits_per_sample <= 8;
    const auto width = static_cast<std::uint32_t>(sizes.width);
    const auto height = static_cast<std::uint32_t>(sizes.height);
    const HeldFrame* held = run.held->frames.empty() ? nullptr : &held_frame(run);
    const bool from_held = run.held->ready;
    for (std::uint32_t r = 0; r < height; ++r) {
        select_input(*run.first);
        const RowView first =
            row_view(static_cast<std::int32_t>(run.first->image.bits_per_sample), read_tiff_row());
        unsigned char* const held_row = held == nullptr ? nullptr : held->samples + r * held->row_bytes;
        const void* second_samples = held_row;
        if (!from_held) {
            select_input(*run.second);
            second_samples = read_tiff_row();
            if (held_row != nullptr) std::memcpy(held_row, second_samples, held->row_bytes);
        }
        const RowView second = row_view(sizes.bits_per_sample, second_samples);
        if (!output_ok) continue;
        if (run.options.clamp) {
            clamped_difference_row(first, second, offset, static_cast<std::uint32_t>(sizes.bits_per_sample),
                                   width, result);
        } else {
            difference_row(first, second, offset, width, result);
        }
        output_ok = byte_rows ? write_tiff_byte_row(*run.output, static_cast<const std::uint8_t*>(result))
                              : write_tiff_row(*run.output, static_cast<const std::uint16_t*>(result));
    }
    // A first input larger than the second still has every row read, for its faults.
    read_to_end(*run.first);
    if (run.second != nullptr) run.second->before_error = nullptr;
    // Held already, it is shared by a batch's frames side by side: only its first reading marks it.
    if (held != nullptr && !from_held) run.held->ready = true;
}

struct ResultRow {
    void* samples = nullptr;
    std::uint64_t room = 0;
    ResultRow() = default;
    ResultRow(const ResultRow&) = delete;
    ResultRow& operator=(const ResultRow&) = delete;
    ~ResultRow() { std::free(samples); }
};

// Room for a result row of width samples; on failure, both inputs are read to their ends first.
void make_result_row(PairRun& run, ResultRow& row, const Sizes& sizes) {
    const std::uint64_t row_bytes = std::uint64_t{static_cast<std::uint32_t>(sizes.width)} *
                                    sample_bytes(static_cast<std::uint32_t>(sizes.bits_per_sample));
    if (row_bytes <= row.room) return;
    void* larger =
        memory_can_hold(row_bytes) ? std::realloc(row.samples, static_cast<std::size_t>(row_bytes)) : nullptr;
    if (larger == nullptr) refuse_after_both(run, "cell memory allocation error (2).");
    row.samples = larger;
    row.room = row_bytes;
}

// The next pair of frames, checked as the first pair is; false after the last. A first input
// with more frames has each paired with the second's only frame, read again.
bool open_next_pair(PairRun& run, const Stack& stack, Sizes& sizes, Text& description) {
    select_input(*run.first);
    char* text = nullptr;
    const bool more = open_next_tiff_page(&sizes.first_width, &sizes.first_height, nullptr, &text);
    description.reset(text);
    if (more) begin_tiff_rows();
    ++run.pair_index;
    bool second_more = false;
    if (run.second == nullptr) {
        second_more = stack.second_frames > 1 && run.pair_index < stack.second_frames;
    } else {
        select_input(*run.second);
        run.second->before_error = read_first_to_end;
        run.second->before_error_context = &run;
        if (stack.second_frames > 1 || !more) {
            // A second input of one frame is still read to the end of its chain, for its faults.
            char* second_description = nullptr;
            second_more =
                open_next_tiff_page(&sizes.width, &sizes.height, &sizes.bits_per_sample, &second_description);
            std::free(second_description);
        }
    }
    if (stack.second_frames > 1 ? second_more != more : second_more) {
        // Only an input that changed since its chain was walked ends early or goes on.
        fatal_message("page count mismatch.");
    }
    if (!more) return false;
    if (run.second == nullptr || run.held->ready) {
        if (!run.held->frames.empty()) take_held_sizes(run, sizes);
    }
    if (run.second != nullptr) {
        if (stack.second_frames > 1) {
            begin_tiff_rows();
        } else if (!run.held->ready) {
            restart_tiff_rows();
        }
    }
    check_sizes(run, sizes);
    return true;
}

// The tags the first input's page being read gives the result's page begun next.
void set_kept_tags(PairRun& run) {
    if (!run.options.keep_metadata) return;
    select_input(*run.first);
    set_tiff_page_tags(*run.output, kept_tiff_tags());
}

// Every pair of frames, their rows into the output while it can take them; the first pair is
// open already. The description of the page being written stays alive until the next page
// begins, and the last one's until the output is finished.
void write_pages(PairRun& run, const Stack& stack, Sizes sizes, std::int32_t offset, ResultRow* result,
                 Text& description, bool& output_ok) {
    hold_only_frame(run, stack);
    for (;;) {
        if (result != nullptr) make_result_row(run, *result, sizes);
        write_difference(run, offset, sizes, result == nullptr ? nullptr : result->samples, output_ok);
        Text next_description;
        if (!open_next_pair(run, stack, sizes, next_description)) break;
        if (output_ok) {
            set_kept_tags(run);
            output_ok = next_tiff_page(*run.output, sizes.width, sizes.height, sizes.bits_per_sample,
                                       next_description.get());
        }
        description = std::move(next_description);
    }
    if (run.second != nullptr) run.second->before_error = nullptr;
}

// A hook left set by a refusal would point at this run's record in the next run through the same
// records: closing clears both.
void close_inputs(PairRun& run) {
    for (InputState* input : {run.first, run.second}) {
        if (input == nullptr) continue;
        input->before_error = nullptr;
        input->before_error_context = nullptr;
        select_input(*input);
        close_tiff_image();
    }
}

void run_pair_or_raise(PairRun& run, const char* output_path, const char* offset_text) {
    if (const Fault fault = check_tiff_output(output_path, run.options.compression)) raise_fault(fault);
    Sizes sizes;
    Text description;
    run.first->keep_tags = run.options.keep_metadata;
    open_inputs(run, sizes, description);
    check_sizes(run, sizes);
    ResultRow result;
    make_result_row(run, result, sizes);
    const std::int32_t offset =
        run.options.clamp ? parse_clamped_offset(offset_text) : parse_offset(offset_text);

    const Stack stack = walk_inputs(run);
    check_frame_counts(run, stack);

    set_kept_tags(run);
    bool output_ok = open_tiff_pages_output(*run.output, output_path, stack.plan, sizes.width, sizes.height,
                                            sizes.bits_per_sample, description.get());
    if (output_ok && tiff_output_in_place(*run.output)) {
        // Written in place, the output cannot be taken back: the inputs are read to their ends
        // first, so that a fault in them leaves it as it was, and then read again. An input that
        // is the output itself is held in memory first, since writing would overwrite it.
        bool reading_only = false;
        Text first_description;
        write_pages(run, stack, sizes, offset, nullptr, first_description, reading_only);
        close_inputs(run);
        // A frame the first reading held is read again too, unless the run was given it held.
        if (run.second != nullptr) release_held(*run.held);
        // The files are read afresh: one that changed in between no longer fits the rows of the
        // output and the result, and is refused as frames that do not match.
        Sizes again;
        Text description_again;
        open_inputs(run, again, description_again);
        if (!(again == sizes) || !(walk_inputs(run) == stack)) fatal_message("image size mismatch.");
        for (InputState* input : {run.first, run.second}) {
            if (input == nullptr) continue;
            select_input(*input);
            if (same_file_as_input(output_path) && !hold_whole_input()) {
                input_error("cell memory allocation error.");
            }
        }
        output_ok = open_tiff_output_in_place(*run.output);
    }
    write_pages(run, stack, sizes, offset, &result, description, output_ok);
    close_inputs(run);
    if (!output_ok || !finish_tiff_output(*run.output)) raise_fault(tiff_output_fault(*run.output));
}

// A pair with every input and the output released or taken back, whatever happened.
Fault run_pair_with(PairRun& run, const char* output_path, const char* offset_text) {
    Fault fault;
    try {
        run_pair_or_raise(run, output_path, offset_text);
    } catch (const Fault& raised) {
        fault = raised;
    }
    if (fault) {
        abandon_tiff_output(*run.output);
        close_inputs(run);
    }
    return fault;
}

}  // namespace

bool make_run_records(RunRecords& records) {
    // Default-initialised: the records' buffers are touched only as far as a run uses them.
    records.first = new (std::nothrow) InputState;
    records.second = new (std::nothrow) InputState;
    records.output = make_tiff_output();
    return records.first != nullptr && records.second != nullptr && records.output != nullptr;
}

void release_run_records(RunRecords& records) {
    delete records.first;
    delete records.second;
    release_tiff_output(records.output);
    records = RunRecords{};
}

Fault run_pair(const RunRecords& records, const char* first, const char* second, const char* output,
               const char* offset, const RunOptions& options) {
    const ThreadsRecord decoding(options.threads, records.first, records.second);
    HeldSecond held;
    PairRun run{records.first, records.second, first, second, &held, records.output, 0, options};
    return run_pair_with(run, output, offset);
}

Fault run_pair(const char* first, const char* second, const char* output, const char* offset,
               const RunOptions& options) {
    CallRecords call;
    if (!call.made) return Fault{"TIFF work memory allocation error.", output, 1};
    return run_pair(call.records, first, second, output, offset, options);
}

namespace {

const char* file_name_of(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

Fault check_target_directory(const char* directory) {
    struct stat status {};
    if (stat(directory, &status) != 0 || !S_ISDIR(status.st_mode)) {
        return Fault{"target directory not found.", directory, 1};
    }
    if (access(directory, W_OK | X_OK) != 0) return Fault{"target directory not writable.", directory, 1};
    return Fault{};
}

// Two first inputs of one file name would write one output twice: the later of them is named.
Fault check_file_names(const Command& command) {
    std::vector<std::size_t> order(command.first_count);
    for (std::size_t k = 0; k < order.size(); ++k)
        order[k] = k;
    const auto name = [&](std::size_t k) { return file_name_of(command.firsts[k]); };
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return std::strcmp(name(a), name(b)) < 0; });
    std::size_t repeated = SIZE_MAX;
    for (std::size_t k = 1; k < order.size(); ++k) {
        if (std::strcmp(name(order[k - 1]), name(order[k])) == 0) repeated = std::min(repeated, order[k]);
    }
    if (repeated == SIZE_MAX) return Fault{};
    return Fault{"file name given twice.", command.firsts[repeated], 1};
}

void read_second_or_raise(const char* path, HeldSecond& held, bool& hold) {
    open_tiff_image(path, nullptr, nullptr, nullptr, nullptr);
    walk_tiff_pages();
    // Held when every frame fits in the limit together; the sizes are what the IFDs say, and a
    // page that says more than it holds is refused below, before anything is kept of it.
    std::uint64_t total = 0;
    TiffPageCursor cursor = first_tiff_page();
    do {
        const TiffFrameFacts facts = tiff_frame_facts(cursor);
        if (facts.width >= 0x80000000u || facts.height >= 0x80000000u) {
            total = UINT64_MAX;
            break;
        }
        total += facts.width * facts.height * sample_bytes(facts.bits_per_sample);
        if (total > held_frame_limit) break;
    } while (next_tiff_frame(cursor));
    hold = total <= held_frame_limit;
    for (;;) {
        begin_tiff_rows();
        const ImageLayout& image = input_state->image;
        if (hold && !hold_frame(held, image.width, image.height, image.bits_per_sample)) {
            // Without the room, every pair reads the file again.
            release_held(held);
            hold = false;
        }
        for (std::uint32_t r = 0; r < image.height; ++r) {
            const void* row = read_tiff_row();
            if (hold) {
                const HeldFrame& frame = held.frames.back();
                std::memcpy(frame.samples + r * frame.row_bytes, row, frame.row_bytes);
            }
        }
        if (!open_next_tiff_page(nullptr, nullptr, nullptr, nullptr)) break;
    }
    held.ready = hold;
}

// The second input read and checked whole, once, and its frames held when they fit.
Fault read_second_once(InputState& input, const char* path, HeldSecond& held, bool& hold) {
    input.before_error = nullptr;
    select_input(input);
    Fault fault;
    try {
        read_second_or_raise(path, held, hold);
    } catch (const Fault& raised) {
        fault = raised;
    }
    close_tiff_image();
    return fault;
}

}  // namespace

namespace {

// A frame of a batch: its output's path, and the fault its pair gave, kept until its turn to be
// reported.
struct BatchFrame {
    std::string output;
    Fault fault;
    bool done = false;
};

// What every pair of a batch shares: the command, the second input as it was read, and the frames
// in the order of the command, which the frame threads take in turn.
struct BatchWork {
    const Command* command = nullptr;
    HeldSecond* held = nullptr;
    bool hold = false;  // every frame of the second input is held
    RunOptions options;
    std::vector<BatchFrame> frames;
    std::atomic<std::size_t> next_frame{0};
    // The threads still taking frames, the frames done, and the signal that another is: under lock.
    std::mutex lock;
    std::condition_variable frame_done;
    unsigned threads_running = 0;
};

// One frame's pair through the records given; its fault stays with the frame.
Fault run_batch_frame(const RunRecords& records, BatchWork& work, std::size_t k) {
    const Command& command = *work.command;
    // A second input too large to hold is read again for every pair, as a single run reads it.
    HeldSecond frame_held;
    PairRun run{records.first,
                work.hold ? nullptr : records.second,
                command.firsts[k],
                command.second,
                work.hold ? work.held : &frame_held,
                records.output,
                0,
                work.options};
    return run_pair_with(run, work.frames[k].output.c_str(), command.offset);
}

// The frames left, taken one at a time, until none is: each on the records given.
void take_frames(const RunRecords& records, BatchWork& work) {
    for (;;) {
        const std::size_t k = work.next_frame.fetch_add(1);
        if (k >= work.frames.size()) return;
        const Fault fault = run_batch_frame(records, work, k);
        const std::lock_guard<std::mutex> hold(work.lock);
        work.frames[k].fault = fault;
        work.frames[k].done = true;
        work.frame_done.notify_all();
    }
}

// A frame thread: records of its own and threads that decode for it, for as long as frames are left.
void* frame_thread(void* argument) {
    auto& work = *static_cast<BatchWork*>(argument);
    {
        CallRecords call;
        if (call.made) {
            const ThreadsRecord decoding(work.options.threads, call.records.first, call.records.second);
            take_frames(call.records, work);
        }
    }
    const std::lock_guard<std::mutex> hold(work.lock);
    --work.threads_running;
    work.frame_done.notify_all();
    return nullptr;
}

// A whole pair keeps its state in records, not on the stack, so a frame thread needs no more of one
// than a decoding thread; one size for all the threads also lets the C library reuse one cache of
// stacks (which a long-lived caller such as the fuzzer relies on).
constexpr std::size_t frame_thread_stack_bytes = std::size_t{1} << 20;

// Frame threads, up to wanted; as many as could be had (the memory guard asked first).
std::vector<pthread_t> start_frame_threads(BatchWork& work, unsigned wanted) {
    std::vector<pthread_t> handles;
    const std::uint64_t each = frame_thread_stack_bytes + sizeof(InputState) * 2 + (std::uint64_t{4} << 20);
    while (wanted > 1 && !memory_can_hold(each * wanted))
        wanted /= 2;
    if (wanted < 2) return handles;
    handles.reserve(wanted);
    for (unsigned k = 0; k < wanted; ++k) {
        {
            const std::lock_guard<std::mutex> hold(work.lock);
            ++work.threads_running;
        }
        pthread_t handle;
        if (!start_quiet_thread(handle, frame_thread_stack_bytes, frame_thread, &work)) {
            const std::lock_guard<std::mutex> hold(work.lock);
            --work.threads_running;
            break;
        }
        handles.push_back(handle);
    }
    return handles;
}

// Frames are run side by side only where their order cannot change a byte: every input and output
// a file of its own. An existing output that is not a plain file (a link, a FIFO, a device) may lead
// to another's file or be written in place, and one file that is two frames' input or output is
// read or written in the order of the command: those batches run one frame at a time. So does one
// whose second input is read again for every pair and is not a plain file.
bool frames_independent(const Command& command, const BatchWork& work) {
    struct FileOf {
        dev_t device;
        ino_t inode;
        std::size_t frame;
        bool output;
    };
    std::vector<FileOf> files;
    files.reserve(2 * command.first_count);
    for (std::size_t k = 0; k < command.first_count; ++k) {
        struct stat status {};
        if (stat(command.firsts[k], &status) == 0) {
            files.push_back(FileOf{status.st_dev, status.st_ino, k, false});
        }
        if (lstat(work.frames[k].output.c_str(), &status) == 0) {
            if (!S_ISREG(status.st_mode)) return false;
            files.push_back(FileOf{status.st_dev, status.st_ino, k, true});
        }
    }
    const auto same_file = [](const FileOf& a, const FileOf& b) {
        return a.device == b.device && a.inode == b.inode;
    };
    std::sort(files.begin(), files.end(), [](const FileOf& a, const FileOf& b) {
        return a.device != b.device ? a.device < b.device : a.inode < b.inode;
    });
    // Links to one exposure as many first inputs are read side by side; a file that is an output
    // besides is not.
    for (std::size_t start = 0; start < files.size();) {
        std::size_t end = start + 1;
        bool output = files[start].output;
        bool frames = false;
        for (; end < files.size() && same_file(files[end], files[start]); ++end) {
            output = output || files[end].output;
            frames = frames || files[end].frame != files[start].frame;
        }
        if (output && frames) return false;
        start = end;
    }
    if (!work.hold) {
        struct stat status {};
        if (stat(command.second, &status) != 0 || !S_ISREG(status.st_mode)) return false;
    }
    return true;
}

// How many frames run side by side: one for each thread given, or by default one for each
// processor the process may use and that no other runnable thread wants, never more than there are
// frames or outputs the process can take back at once.
unsigned frame_threads_wanted(const Command& command, const ThreadCount& threads) {
    unsigned count = threads.count;
    if (!threads.chosen) count = std::min(count, processors_free());
    const std::size_t most = std::min<std::size_t>(command.first_count, most_outputs_at_once);
    return static_cast<unsigned>(std::min<std::size_t>(count, most));
}

// Reports, in the order of the command, every frame done from next on; gives the first not done.
std::size_t report_frames_done(BatchWork& work, std::size_t next, const FaultReport& frame_faults,
                               bool& any_frame_failed) {
    for (; next < work.frames.size(); ++next) {
        Fault fault;
        {
            const std::lock_guard<std::mutex> hold(work.lock);
            if (!work.frames[next].done) break;
            fault = work.frames[next].fault;
        }
        if (fault) {
            any_frame_failed = true;
            frame_faults.report(fault, frame_faults.context);
        }
    }
    return next;
}

}  // namespace

Fault run_batch(const RunRecords& records, const Command& command, const FaultReport& frame_faults,
                bool& any_frame_failed) {
    any_frame_failed = false;
    if (Fault fault = check_target_directory(command.target_directory)) return fault;
    if (Fault fault = check_file_names(command)) return fault;
    BatchWork work;
    work.command = &command;
    std::string folder = command.target_directory;
    if (folder.empty() || folder.back() != '/') folder += '/';
    try {
        work.frames.resize(command.first_count);
        for (std::size_t k = 0; k < command.first_count; ++k)
            work.frames[k].output = folder + file_name_of(command.firsts[k]);
    } catch (const std::bad_alloc&) {
        return Fault{"TIFF work memory allocation error.", command.target_directory, 1};
    }
    // An output that replaced the second input would leave the frames after it subtracting that
    // output instead of the second input, whenever that is read again rather than held.
    struct stat second_status {};
    if (stat(command.second, &second_status) == 0) {
        for (std::size_t k = 0; k < command.first_count; ++k) {
            struct stat status {};
            if (stat(work.frames[k].output.c_str(), &status) == 0 && status.st_dev == second_status.st_dev &&
                status.st_ino == second_status.st_ino) {
                return Fault{"output would replace the second input.", command.firsts[k], 1};
            }
        }
    }
    const ThreadCount threads = threads_of(command);
    HeldSecond held;
    bool hold = false;
    {
        // The second input is read whole before any frame, on every thread.
        const ThreadsRecord reading(threads, records.first, records.second);
        if (Fault fault = read_second_once(*records.second, command.second, held, hold)) return fault;
    }
    work.held = &held;
    work.hold = hold;
    work.options = command.options;

    // The threads run frames side by side, and each frame's pair gets an equal share of them to
    // decode and encode with; one frame at a time, a pair gets them all. Whatever the count, every
    // output's bytes are the same, and the faults are reported in the order of the command.
    unsigned side_by_side = frame_threads_wanted(command, threads);
    if (side_by_side > 1 && !frames_independent(command, work)) side_by_side = 1;
    std::vector<pthread_t> handles;
    if (side_by_side > 1) {
        work.options.threads = ThreadCount{std::max(1u, threads.count / side_by_side), threads.chosen};
        work.options.encode_threads = work.options.threads.count;
        handles = start_frame_threads(work, side_by_side);
    }
    if (handles.empty()) {
        // One frame at a time, on this thread, with every thread to decode.
        work.options.threads = threads;
        work.options.encode_threads = 0;
        const ThreadsRecord decoding(threads, records.first, records.second);
        for (std::size_t k = 0; k < work.frames.size(); ++k) {
            const Fault fault = run_batch_frame(records, work, k);
            if (fault) {
                any_frame_failed = true;
                frame_faults.report(fault, frame_faults.context);
            }
        }
        return Fault{};
    }
    std::size_t next_report = 0;
    for (;;) {
        next_report = report_frames_done(work, next_report, frame_faults, any_frame_failed);
        if (next_report == work.frames.size()) break;
        std::unique_lock<std::mutex> lock(work.lock);
        work.frame_done.wait(lock,
                             [&] { return work.frames[next_report].done || work.threads_running == 0; });
        if (!work.frames[next_report].done && work.threads_running == 0) {
            // The frame threads could not have their records: the frames left are this thread's.
            lock.unlock();
            take_frames(records, work);
        }
    }
    for (const pthread_t handle : handles)
        pthread_join(handle, nullptr);
    return Fault{};
}

ThreadCount threads_of(const Command& command) {
    if (command.threads != 0) return ThreadCount{command.threads, true};
    return ThreadCount{available_processors(), false};
}

int run_command(const RunRecords& records, const Command& command, const FaultReport& faults) {
    Fault fault;
    bool any_frame_failed = false;
    if (command.kind == CommandKind::batch) {
        fault = run_batch(records, command, faults, any_frame_failed);
    } else {
        RunOptions options = command.options;
        options.threads = threads_of(command);
        fault = run_pair(records, command.first, command.second, command.output, command.offset, options);
    }
    if (fault) faults.report(fault, faults.context);
    return fault || any_frame_failed ? 1 : 0;
}

int run_command(const Command& command, const FaultReport& faults) {
    CallRecords call;
    if (!call.made) {
        faults.report(
            Fault{"TIFF work memory allocation error.",
                  command.kind == CommandKind::batch ? command.target_directory : command.output, 1},
            faults.context);
        return 1;
    }
    return run_command(call.records, command, faults);
}

}  // namespace pixdif
