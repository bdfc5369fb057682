// Folders of their own for tests that look at everything a run leaves beside its output.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>

#include "run_program.hpp"
#include "tiff_bytes.hpp"

namespace tiff_bytes {

// The names in the folder, without "." and "..".
inline std::set<std::string> folder_names(const std::string& folder) {
    std::set<std::string> names;
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr) return names;
    while (const dirent* found = readdir(listing)) {
        const std::string name = found->d_name;
        if (name != "." && name != "..") names.insert(name);
    }
    closedir(listing);
    return names;
}

// Every file in the folder by name, with its bytes; a symbolic link as "-> " and what it names,
// anything else that is not a regular file as "(special)".
inline std::map<std::string, std::string> folder_contents(const std::string& folder) {
    std::map<std::string, std::string> contents;
    for (const std::string& name : folder_names(folder)) {
        const std::string path = folder + "/" + name;
        struct stat status {};
        lstat(path.c_str(), &status);
        if (S_ISLNK(status.st_mode)) {
            char target[4096];
            const ssize_t length = readlink(path.c_str(), target, sizeof target);
            contents[name] = "-> " + std::string(target, length > 0 ? static_cast<std::size_t>(length) : 0);
        } else if (S_ISREG(status.st_mode)) {
            contents[name] = slurp(path);
        } else {
            contents[name] = "(special)";
        }
    }
    return contents;
}

// An empty folder in the test's temporary directory, emptied of what an earlier run left.
inline std::string fresh_folder(const std::string& name) {
    const std::string folder = temp_path(name);
    chmod(folder.c_str(), 0755);
    for (const std::string& file : folder_names(folder))
        unlink((folder + "/" + file).c_str());
    mkdir(folder.c_str(), 0755);
    return folder;
}

}  // namespace tiff_bytes
