// Allocation of raster rows and row tables, with sizes that never wrap, and the check of what
// the process can be given before a whole raster is asked for.
#include "raster/raster.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <signal.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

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

namespace {

constexpr std::uint64_t no_limit = UINT64_MAX;
constexpr std::uint64_t guarded_bytes = std::uint64_t{1} << 20;

std::uint64_t add_bytes(std::uint64_t a, std::uint64_t b) {
    return a > no_limit - b ? no_limit : a + b;
}

// A malloc block: the bytes asked for and a header, in 16-byte steps; the largest are mapped on
// their own, in whole pages and a page more.
std::uint64_t block_bytes(std::uint64_t bytes) {
    constexpr std::uint64_t page = 4096;
    constexpr std::uint64_t mapped_from = std::uint64_t{128} << 10;
    if (bytes > no_limit - 2 * page) return no_limit;
    if (bytes >= mapped_from) return (bytes + 2 * page - 1) / page * page;
    return std::max<std::uint64_t>(32, (bytes + 8 + 15) / 16 * 16);
}

std::uint64_t read_number_file(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) return no_limit;
    char text[64] = {};
    const bool got = std::fgets(text, sizeof text, file) != nullptr;
    std::fclose(file);
    // "max" (no limit), or digits; anything else is taken as no limit.
    if (!got || text[0] < '0' || text[0] > '9') return no_limit;
    return std::strtoull(text, nullptr, 10);
}

// The smallest memory limit of the process's control group and of the groups above it, under
// cgroup v2 (memory.max) or the v1 memory controller (memory.limit_in_bytes); no limit when
// neither can be read.
std::uint64_t cgroup_limit() {
    std::FILE* groups = std::fopen("/proc/self/cgroup", "re");
    if (groups == nullptr) return no_limit;
    std::uint64_t limit = no_limit;
    char line[4096];
    while (std::fgets(line, sizeof line, groups) != nullptr) {
        std::string entry(line);
        if (!entry.empty() && entry.back() == '\n') entry.pop_back();
        const std::size_t first_colon = entry.find(':');
        const std::size_t second_colon = entry.find(':', first_colon + 1);
        if (first_colon == std::string::npos || second_colon == std::string::npos) continue;
        const std::string controllers = entry.substr(first_colon + 1, second_colon - first_colon - 1);
        std::string group = entry.substr(second_colon + 1);
        std::string root;
        std::string file;
        if (controllers.empty()) {
            root = "/sys/fs/cgroup";
            file = "/memory.max";
        } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
            root = "/sys/fs/cgroup/memory";
            file = "/memory.limit_in_bytes";
        } else {
            continue;
        }
        // Up the hierarchy: a group's own limit can be larger than one above it.
        while (true) {
            if (group.size() > 1 && group.back() == '/') group.pop_back();
            limit = std::min(limit, read_number_file(root + (group == "/" ? "" : group) + file));
            const std::size_t slash = group.rfind('/');
            if (slash == std::string::npos || group == "/") break;
            group = slash == 0 ? "/" : group.substr(0, slash);
        }
    }
    std::fclose(groups);
    return limit;
}

std::uint64_t resource_limit(int resource) {
    rlimit limit{};
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return no_limit;
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

// What the process holds now, in its address space (which counts against the address-space and
// data limits) and resident (which counts against the control group's and the machine's memory);
// 0 when it cannot be read.
struct MemoryInUse {
    std::uint64_t address_space = 0;
    std::uint64_t resident = 0;
};

MemoryInUse memory_in_use() {
    MemoryInUse in_use;
    std::FILE* statm = std::fopen("/proc/self/statm", "re");
    if (statm == nullptr) return in_use;
    unsigned long long size = 0;
    unsigned long long resident = 0;
    const bool got = std::fscanf(statm, "%llu %llu", &size, &resident) == 2;
    std::fclose(statm);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (!got || page_size <= 0) return in_use;
    in_use.address_space = size * static_cast<std::uint64_t>(page_size);
    in_use.resident = resident * static_cast<std::uint64_t>(page_size);
    return in_use;
}

std::uint64_t machine_memory() {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return no_limit;
    const std::uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
    return (std::uint64_t{info.totalram} + std::uint64_t{info.totalswap}) * unit;
}

}  // namespace

std::uint64_t row_table_bytes(std::int32_t height) {
    if (height < 0) return no_limit;
    return block_bytes(std::uint64_t{static_cast<std::uint32_t>(height)} * sizeof(std::uint16_t*));
}

std::uint64_t raster_bytes(std::int32_t width, std::int32_t height) {
    if (width < 0 || height < 0) return no_limit;
    const std::uint64_t row = block_bytes(std::uint64_t{static_cast<std::uint32_t>(width)} * 2);
    const std::uint64_t rows = static_cast<std::uint32_t>(height);
    if (rows > no_limit / row) return no_limit;
    return add_bytes(row_table_bytes(height), rows * row);
}

bool memory_can_hold(std::uint64_t bytes) {
    // A request under a MiB is left to malloc, which refuses it under the address-space and data
    // limits itself, and every caller gives a refused malloc the same message. Beside the buffers
    // of several MiB that the tool reads and writes through, such a request is not what takes a
    // run over its group's or the machine's memory. Every row of common frames is one, and the
    // /proc and /sys reads would cost a small run more than its decoding.
    if (bytes < guarded_bytes) return true;
    const MemoryInUse in_use = memory_in_use();
    const std::uint64_t space_limit = std::min(resource_limit(RLIMIT_AS), resource_limit(RLIMIT_DATA));
    if (space_limit != no_limit && add_bytes(in_use.address_space, bytes) > space_limit) return false;
    // The group's and the machine's memory stay as they are for a run; the process's own limits
    // and what it holds are read each time, as they are cheap to read and the check is rare.
    static const std::uint64_t group_and_machine = std::min(cgroup_limit(), machine_memory());
    return add_bytes(in_use.resident, bytes) <= group_and_machine;
}

std::uint16_t** allocate_row_table(std::int32_t height) {
    return static_cast<std::uint16_t**>(allocate(height, sizeof(std::uint16_t*)));
}

std::uint16_t* allocate_row(std::int32_t width) {
    return static_cast<std::uint16_t*>(allocate(width, sizeof(std::uint16_t)));
}

bool start_quiet_thread(pthread_t& handle, std::size_t stack_bytes, void* (*function)(void*),
                        void* argument) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_attr_setstacksize(&attributes, stack_bytes);
    // The thread inherits the mask it is created under.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    const bool started = pthread_create(&handle, &attributes, function, argument) == 0;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    pthread_attr_destroy(&attributes);
    return started;
}

}  // namespace pixdif
