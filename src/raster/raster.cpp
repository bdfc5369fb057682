// Allocation of raster rows and row tables, with sizes that never wrap.
#include "raster/raster.hpp"

#include <cstdlib>

namespace pixdif {

namespace {

void* allocate(std::int32_t count, std::size_t element_size) {
    if (count < 0) return nullptr;
    std::size_t bytes = 0;
    if (!byte_size(static_cast<std::size_t>(count), element_size, bytes)) return nullptr;
    // malloc(0) may give null; a zero-sized table is still a success.
    return std::malloc(bytes == 0 ? 1 : bytes);
}

}  // namespace

std::uint16_t** allocate_row_table(std::int32_t height) {
    return static_cast<std::uint16_t**>(allocate(height, sizeof(std::uint16_t*)));
}

std::uint16_t* allocate_row(std::int32_t width) {
    return static_cast<std::uint16_t*>(allocate(width, sizeof(std::uint16_t)));
}

}  // namespace pixdif
