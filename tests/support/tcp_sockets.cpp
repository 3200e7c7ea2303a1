/*
 * Reads the kernel's two TCP tables row by row and turns each into a TcpSocket; a table that
 * cannot be opened adds nothing.
 */
#include "tests/support/tcp_sockets.h"

#include <fstream>
#include <sstream>

namespace testing_support {

std::vector<TcpSocket> tcpSockets() {
    std::vector<TcpSocket> sockets;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream file(table);
        std::string line;
        std::getline(file, line);  // the column names
        while (std::getline(file, line)) {
            // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout
            // inode ...
            std::istringstream fields(line);
            std::string field[10];
            for (std::string& f : field) fields >> f;
            // Addresses are written as hexadecimal address and port, so "0100007F:1F90" gives port
            // 8080. A row too short leaves these fields empty, has no colon and is skipped before
            // stoul could throw on it.
            const std::size_t portAt = field[1].rfind(':');
            const std::size_t queuesAt = field[4].find(':');
            if (portAt == std::string::npos || queuesAt == std::string::npos) continue;
            TcpSocket& socket = sockets.emplace_back();
            socket.inode = field[9];
            socket.localPort =
                static_cast<std::uint16_t>(std::stoul(field[1].substr(portAt + 1), nullptr, 16));
            // Hexadecimal as well: "0A" becomes 10, which is kTcpListen.
            socket.state = std::stoi(field[3], nullptr, 16);
            socket.toSend = std::stoul(field[4].substr(0, queuesAt), nullptr, 16);
            socket.unread = std::stoul(field[4].substr(queuesAt + 1), nullptr, 16);
        }
    }
    return sockets;
}

}  // namespace testing_support
