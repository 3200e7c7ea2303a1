#include "tests/support/descriptors.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace testing_support {

namespace {

// A TCP socket of this network namespace, as /proc/net/tcp shows it.
struct TcpRow {
    int state = 0;  // as in the kernel's TCP_ESTABLISHED = 1 ... TCP_CLOSING = 11
    unsigned long toSend = 0;
    unsigned long unread = 0;
};

// The TCP sockets of this network namespace by inode.
std::map<std::string, TcpRow> tcpSockets() {
    std::map<std::string, TcpRow> rows;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream file(table);
        std::string line;
        std::getline(file, line);  // the column names
        while (std::getline(file, line)) {
            // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
            std::istringstream fields(line);
            std::string field[10];
            for (std::string& f : field) fields >> f;
            TcpRow& row = rows[field[9]];
            row.state = std::stoi(field[3], nullptr, 16);
            const std::size_t colon = field[4].find(':');
            row.toSend = std::stoul(field[4].substr(0, colon), nullptr, 16);
            row.unread = std::stoul(field[4].substr(colon + 1), nullptr, 16);
        }
    }
    return rows;
}

constexpr int kListen = 10;

// The inode in a link such as "socket:[1234]", or an empty string for another kind of link.
std::string socketInode(const std::string& link) {
    if (!link.starts_with("socket:[")) return "";
    return link.substr(8, link.size() - 9);
}

}  // namespace

std::optional<Descriptors> descriptorsOf(pid_t pid) {
    std::error_code error;
    std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", error);
    if (error) return std::nullopt;
    const std::map<std::string, TcpRow> sockets = tcpSockets();
    Descriptors found;
    for (const auto& entry : entries) {
        const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
        if (error) continue;  // closed since the listing
        std::string name = target.string();
        if (name.starts_with("socket:[") || name.starts_with("pipe:[")) {
            const std::size_t open = name.find('[');
            const std::string inode = name.substr(open + 1, name.size() - open - 2);
            const auto row = sockets.find(inode);
            if (name.starts_with("socket:") &&
                (row == sockets.end() || row->second.state != kListen)) {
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

std::string describeDescriptors(pid_t pid) {
    static constexpr const char* kStates[] = {"?",          "ESTABLISHED", "SYN_SENT",  "SYN_RECV",
                                              "FIN_WAIT1",  "FIN_WAIT2",   "TIME_WAIT", "CLOSE",
                                              "CLOSE_WAIT", "LAST_ACK",    "LISTEN",    "CLOSING"};
    std::error_code error;
    std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", error);
    if (error) return "(the descriptors cannot be read)\n";
    const std::map<std::string, TcpRow> sockets = tcpSockets();
    std::map<int, std::string> lines;
    for (const auto& entry : entries) {
        const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
        if (error) continue;
        std::string line = target.string();
        const std::string inode = socketInode(line);
        if (const auto row = sockets.find(inode); row != sockets.end()) {
            const int state = row->second.state;
            line +=
                std::string(": ") +
                (state > 0 && state < static_cast<int>(std::size(kStates)) ? kStates[state] : "?") +
                ", " + std::to_string(row->second.toSend) + " bytes to send, " +
                std::to_string(row->second.unread) + " unread";
        } else if (!inode.empty()) {
            line += ": in no TCP table (reset, or not TCP)";
        }
        lines[std::stoi(entry.path().filename().string())] = line;
    }
    std::string all;
    for (const auto& [fd, line] : lines) all += "fd " + std::to_string(fd) + ": " + line + "\n";
    return all;
}

}  // namespace testing_support
