#include "tests/support/descriptors.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace testing_support {

namespace {

// The inodes of the listening TCP sockets in this network namespace.
std::set<std::string> listeningSockets() {
    std::set<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream file(table);
        std::string line;
        std::getline(file, line);  // the column names
        while (std::getline(file, line)) {
            // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
            std::istringstream fields(line);
            std::string field[10];
            for (std::string& f : field) fields >> f;
            if (field[3] == "0A") inodes.insert(field[9]);
        }
    }
    return inodes;
}

}  // namespace

std::optional<Descriptors> descriptorsOf(pid_t pid) {
    std::error_code error;
    std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", error);
    if (error) return std::nullopt;
    const std::set<std::string> listening = listeningSockets();
    Descriptors found;
    for (const auto& entry : entries) {
        const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
        if (error) continue;  // closed since the listing
        std::string name = target.string();
        if (name.starts_with("socket:[") || name.starts_with("pipe:[")) {
            const std::size_t open = name.find('[');
            const std::string inode = name.substr(open + 1, name.size() - open - 2);
            if (name.starts_with("socket:") && listening.count(inode) == 0) {
                ++found.connections;
                continue;
            }
            name.erase(open - 1);
        }
        found.own.push_back(name);
        found.highest = std::max(found.highest, std::stoi(entry.path().filename().string()));
    }
    if (found.own.empty()) return std::nullopt;  // hidden
    std::sort(found.own.begin(), found.own.end());
    return found;
}

}  // namespace testing_support
