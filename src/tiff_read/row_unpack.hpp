// Decoded bytes into a row of samples, and horizontal differencing undone: shared by the strip
// loop and the tile loop, each instantiating the unpacking with the decoder its bytes come from.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tiff_read/strip_decoder.hpp"

namespace pixdif {

// Bit by bit, for every depth but 8 and 16 under FillOrder 1 and for all under FillOrder 2.
template <const StripDecoder& decoder, bool lsb_first, typename Sample>
void unpack_bits(StripState& strip, Sample* row, std::uint32_t width, std::uint32_t bits_per_sample) {
    constexpr std::uint32_t first_mask = lsb_first ? 0x01 : 0x80;
    constexpr std::uint32_t last_mask = lsb_first ? 0x80 : 0x01;
    std::uint32_t byte = 0;
    std::uint32_t mask = first_mask;
    for (std::uint32_t c = 0; c < width; ++c) {
        std::uint32_t sample = 0;
        for (std::uint32_t b = 0; b < bits_per_sample; ++b) {
            if (mask == first_mask) byte = static_cast<std::uint32_t>(decoder.next_byte(strip));
            sample = (sample << 1) | ((byte & mask) != 0 ? 1u : 0u);
            if (mask == last_mask) {
                mask = first_mask;
            } else {
                mask = lsb_first ? mask << 1 : mask >> 1;
            }
        }
        row[c] = static_cast<Sample>(sample);
    }
}

inline std::uint16_t swap_bytes(std::uint32_t sample) {
    return static_cast<std::uint16_t>(((sample >> 8) & 0xff) | ((sample & 0xff) << 8));
}

inline void swap_row_bytes(std::uint16_t* row, std::uint32_t width) {
    for (std::size_t c = 0; c < width; ++c)
        row[c] = swap_bytes(row[c]);
}

// A row of 16-bit samples, in their final byte order: the stored bytes go straight into the
// row, where a file in the machine's own byte order needs nothing more.
template <const StripDecoder& decoder>
void take_row_16(StripState& strip, std::uint16_t* row, std::uint32_t width, bool little_endian) {
    decoder.take_bytes(strip, reinterpret_cast<unsigned char*>(row), std::size_t{width} * 2);
    if (little_endian != (std::endian::native == std::endian::little)) swap_row_bytes(row, width);
}

// Unpacks one row of the strip into samples at row, in their final byte order: a byte each for 8
// bits or fewer, a 16-bit sample each above.
template <const StripDecoder& decoder>
void unpack_row(StripState& strip, const ImageLayout& image, void* row_samples) {
    const std::uint32_t width = image.width;
    const std::uint32_t bits = image.bits_per_sample;
    if (bits <= 8) {
        auto* const row = static_cast<std::uint8_t*>(row_samples);
        if (bits == 0) {
            std::memset(row, 0, width);
        } else if (image.fill_order == 2) {
            unpack_bits<decoder, true>(strip, row, width, bits);
        } else if (bits == 8) {
            decoder.take_bytes(strip, row, width);
        } else {
            unpack_bits<decoder, false>(strip, row, width, bits);
        }
        return;
    }
    auto* const row = static_cast<std::uint16_t*>(row_samples);
    if (image.fill_order == 2) {
        unpack_bits<decoder, true>(strip, row, width, bits);
        if (image.little_endian && bits == 16) swap_row_bytes(row, width);
    } else if (bits == 16) {
        take_row_16<decoder>(strip, row, width, image.little_endian);
    } else {
        unpack_bits<decoder, false>(strip, row, width, bits);
    }
}

// Horizontal differencing undone: each sample becomes the sum of itself and all before it in the
// row, cut to the depth. The sums are formed modulo 2^16 (2^8 for samples of a byte) and cut once
// at the end, which gives the same values for every mask of low bits. One sum after another is a
// chain of dependent additions as long as the row. In vector registers, two vectors' sums within
// themselves are formed side by side, the second given the first's total, and only the running
// total before them is a chain: one addition per sixteen or thirty-two samples.
#if defined(__SSE2__)
// Each 16-bit lane plus all lanes before it: three lane-wise additions of the vector shifted by 1,
// 2 and 4 samples.
inline __m128i sums_within_16(__m128i part) {
    part = _mm_add_epi16(part, _mm_slli_si128(part, 2));
    part = _mm_add_epi16(part, _mm_slli_si128(part, 4));
    return _mm_add_epi16(part, _mm_slli_si128(part, 8));
}

inline __m128i last_in_every_lane_16(__m128i part) {
    const __m128i high = _mm_shufflehi_epi16(part, 0xff);
    return _mm_unpackhi_epi64(high, high);
}

// The same for bytes, with a fourth addition for the 8-byte shift.
inline __m128i sums_within_8(__m128i part) {
    part = _mm_add_epi8(part, _mm_slli_si128(part, 1));
    part = _mm_add_epi8(part, _mm_slli_si128(part, 2));
    part = _mm_add_epi8(part, _mm_slli_si128(part, 4));
    return _mm_add_epi8(part, _mm_slli_si128(part, 8));
}

inline __m128i last_in_every_lane_8(__m128i part) {
    const __m128i last = _mm_srli_si128(part, 15);
    return _mm_shuffle_epi32(_mm_shufflelo_epi16(_mm_unpacklo_epi8(last, last), 0), 0);
}
#endif

inline void undo_differencing(std::uint16_t* row, std::uint32_t width, std::uint32_t mask) {
    std::size_t c = 0;
    std::uint16_t sum = 0;
#if defined(__SSE2__)
    // Sixteen at a time, in the vector registers every x86-64 machine has.
    if (width >= 16) {
        __m128i before = _mm_setzero_si128();
        for (; c + 16 <= width; c += 16) {
            auto* const at = reinterpret_cast<__m128i*>(row + c);
            const __m128i first = sums_within_16(_mm_loadu_si128(at));
            const __m128i second =
                _mm_add_epi16(sums_within_16(_mm_loadu_si128(at + 1)), last_in_every_lane_16(first));
            _mm_storeu_si128(at, _mm_add_epi16(first, before));
            _mm_storeu_si128(at + 1, _mm_add_epi16(second, before));
            before = _mm_add_epi16(before, last_in_every_lane_16(second));
        }
        sum = row[c - 1];
    }
#endif
    for (; c < width; ++c)
        row[c] = sum = static_cast<std::uint16_t>(sum + row[c]);
    // Masking once at the end gives the bits of masking every sum, since the mask is all ones
    // below a power of two. Sample 0 keeps its decoded value, already within the depth.
    if (mask != 0xffff) {
        for (std::size_t k = 1; k < width; ++k)
            row[k] = static_cast<std::uint16_t>(row[k] & mask);
    }
}

inline void undo_byte_differencing(std::uint8_t* row, std::uint32_t width, std::uint32_t mask) {
    std::size_t c = 0;
    std::uint8_t sum = 0;
#if defined(__SSE2__)
    // Thirty-two at a time, as above.
    if (width >= 32) {
        __m128i before = _mm_setzero_si128();
        for (; c + 32 <= width; c += 32) {
            auto* const at = reinterpret_cast<__m128i*>(row + c);
            const __m128i first = sums_within_8(_mm_loadu_si128(at));
            const __m128i second =
                _mm_add_epi8(sums_within_8(_mm_loadu_si128(at + 1)), last_in_every_lane_8(first));
            _mm_storeu_si128(at, _mm_add_epi8(first, before));
            _mm_storeu_si128(at + 1, _mm_add_epi8(second, before));
            before = _mm_add_epi8(before, last_in_every_lane_8(second));
        }
        sum = row[c - 1];
    }
#endif
    for (; c < width; ++c)
        row[c] = sum = static_cast<std::uint8_t>(sum + row[c]);
    // Sample 0 kept its decoded value, already within the depth; the sums are cut to it.
    if (mask != 0xff) {
        for (std::size_t k = 1; k < width; ++k)
            row[k] = static_cast<std::uint8_t>(row[k] & mask);
    }
}

}  // namespace pixdif
