/*
 * Reads the links under /proc/<pid>/fd and joins them by inode with the table of TCP sockets,
 * since a link alone does not tell a listener from a connection. One function sorts the result
 * into what can be compared between two moments, the other prints it for a person. Links and table
 * are read one after the other, so a descriptor may close or change state in between.
 */
#include "tests/support/descriptors.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "tests/support/tcp_sockets.h"

namespace testing_support {

namespace {

// The TCP sockets of this network namespace by inode.
std::map<std::string, TcpSocket> tcpSocketsByInode() {
    std::map<std::string, TcpSocket> byInode;
    // The key is copied before the assignment moves the rest of the socket. Of rows that share an
    // inode, the last one stays.
    for (TcpSocket& socket : tcpSockets()) byInode[socket.inode] = std::move(socket);
    return byInode;
}

// The inode in a link such as "socket:[1234]", or an empty string for another kind of link.
std::string socketInode(const std::string& link) {
    if (!link.starts_with("socket:[")) return "";
    // The prefix has 8 characters and the closing bracket is the ninth to drop: "socket:[1234]"
    // has 13, which leaves the 4 of "1234".
    return link.substr(8, link.size() - 9);
}

}  // namespace

std::optional<Descriptors> descriptorsOf(pid_t pid) {
    std::error_code error;
    std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", error);
    if (error) return std::nullopt;
    const std::map<std::string, TcpSocket> sockets = tcpSocketsByInode();
    Descriptors found;
    for (const auto& entry : entries) {
        const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
        if (error) continue;  // closed since the listing
        std::string name = target.string();
        if (const std::string inode = socketInode(name); !inode.empty()) {
            const auto socket = sockets.find(inode);
            // A socket missing from the table counts as a connection too, whether it was reset or
            // is not TCP at all.
            if (socket == sockets.end() || socket->second.state != kTcpListen) {
                ++found.connections;
                continue;
            }
        }
        // The number of a socket or pipe is left out: "socket", "pipe".
        if (name.starts_with("socket:[") || name.starts_with("pipe:[")) name.erase(name.find(":["));
        found.own.push_back(name);
        // Connections have been skipped by now, so one with a high number does not raise this
        // value.
        found.highest = std::max(found.highest, std::stoi(entry.path().filename().string()));
    }
    if (found.own.empty()) return std::nullopt;  // hidden
    // The directory gives no useful order; sorting lets two lists be compared with ==.
    std::sort(found.own.begin(), found.own.end());
    return found;
}

std::string describeDescriptors(pid_t pid) {
    // Indexed by the kernel's state number: 1 is ESTABLISHED and 10 is LISTEN. A number outside
    // the table prints as "?".
    static constexpr const char* kStates[] = {"?",          "ESTABLISHED", "SYN_SENT",  "SYN_RECV",
                                              "FIN_WAIT1",  "FIN_WAIT2",   "TIME_WAIT", "CLOSE",
                                              "CLOSE_WAIT", "LAST_ACK",    "LISTEN",    "CLOSING"};
    std::error_code error;
    std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", error);
    if (error) return "(the descriptors cannot be read)\n";
    const std::map<std::string, TcpSocket> sockets = tcpSocketsByInode();
    // Keyed by number rather than by name, so that fd 9 comes before fd 10.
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
