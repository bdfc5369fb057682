// The row loop of tiled images, beside the strip loop of tiff_read.cpp and fed by the same
// decoders.
#pragma once

#include "tiff_read/strip_decoder.hpp"

namespace pixdif {

// For an IFD with any of the tile tags: checks them, takes the memory of a row of tiles and sets
// the image's row loop; false, with nothing done, for an image in strips.
bool begin_tile_rows(ImageLayout& image);

// Releases what begin_tile_rows took.
void end_tile_rows(ImageLayout& image);

}  // namespace pixdif
