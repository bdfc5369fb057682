// Writing a Raster as a big-endian, uncompressed TIFF with a single IFD.
#pragma once

#include <cstdint>

#include "raster/raster.hpp"

namespace pixdif {

// Writes and closes the file, or prints "<path> : <message>" and ends the process with
// status 1; no partial regular file is left behind. description may be null.
void write_tiff_image(const char* path, std::int32_t width, std::int32_t height, std::int32_t bits_per_sample,
                      const Raster& raster, const char* description);

}  // namespace pixdif
