// The tags of a frame that the result keeps (--keep-metadata): where, when, by what and at what
// scale it was taken and how it is placed. Read from the IFD of the page being opened into the
// input's record, with their types and counts as stored and their values turned big-endian, as
// the result stores them.
#pragma once

#include <cstdint>

#include "tiff_format/tiff_format.hpp"

namespace pixdif {

// What a page's kept tags take, as its IFD says before the page is read: what a writer must plan
// for every page before the first byte.
struct KeptTagSizes {
    std::uint64_t count = 0;
    std::uint64_t value_size = 0;    // the bytes of all their values
    std::uint64_t classic_size = 0;  // of the values too long for their entries in a classic file,
                                     // each padded to an even size
};

// Reads the kept tags of the IFD at directory into input_state's record, when the record asks
// for them (keep_tags); a tag whose values run past the end of the file refuses the page. Called
// when a page is opened, after its other checks.
void read_kept_tags(std::uint64_t directory);
// The kept tags of the page read last, valid until the next page is opened or the input closed.
TagList kept_tiff_tags();
// Their sizes, without reading them or reporting anything; a tag cut short counts as none, since
// its page is refused when it is reached. All 0 unless the record asks for them.
KeptTagSizes kept_tag_sizes(std::uint64_t directory);
void release_kept_tags();

}  // namespace pixdif
