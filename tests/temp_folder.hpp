// Folders of their own for tests that look at everything a run leaves beside its output.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "run_program.hpp"
#include "tiff_bytes.hpp"

namespace tiff_bytes {

// Every file in the folder by name, with its bytes; a symbolic link as "-> " and what it names.
inline std::map<std::string, std::string> folder_contents(const std::string& folder) {
    std::map<std::string, std::string> contents;
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr) return contents;
    while (const dirent* found = readdir(listing)) {
        const std::string name = found->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = folder + "/" + name;
        struct stat status {};
        lstat(path.c_str(), &status);
        if (S_ISLNK(status.st_mode)) {
            char target[4096];
            const ssize_t length = readlink(path.c_str(), target, sizeof target);
            contents[name] = "-> " + std::string(target, length > 0 ? static_cast<std::size_t>(length) : 0);
        } else {
            contents[name] = slurp(path);
        }
    }
    closedir(listing);
    return contents;
}

// An empty folder in the test's temporary directory, emptied of what an earlier run left.
inline std::string fresh_folder(const std::string& name) {
    const std::string folder = temp_path(name);
    chmod(folder.c_str(), 0755);
    for (const auto& [file, bytes] : folder_contents(folder))
        unlink((folder + "/" + file).c_str());
    mkdir(folder.c_str(), 0755);
    return folder;
}

}  // namespace tiff_bytes
