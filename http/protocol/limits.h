#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace http {

// Every bound the server puts on what a client may make it hold or do. The defaults are the
// server's; tests shrink them to reach each boundary with small inputs.
struct Limits {
    // A request head (request line through the empty line) must be complete within this many
    // bytes: a 1 MiB limit plus 4 KiB of read-buffer slack.
    std::size_t headBytes = 1'048'576 + 4'096;
    // A body left unread by a handler is read and dropped when fewer than this many bytes of it
    // are left, so that the connection can serve another request; a larger one is not waited for.
    std::uint64_t drainBytes = 262'144;
    // The built-in OPTIONS "*" answer reads at most this much of a request body.
    std::uint64_t optionsBodyBytes = 4'096;
    // A chunk-size line or a trailer line, without its line end.
    std::size_t chunkLineBytes = 4'096;
    // The whole trailer section of a chunked body.
    std::size_t trailerBytes = 65'536;
    // All chunk extensions of one body together: they carry nothing this server uses, so a body
    // that sends more is not read on.
    std::size_t chunkExtensionBytes = 16'384;
    // Requests served for one connection per turn of the event loop, so that a client with many
    // pipelined requests cannot starve the others.
    unsigned requestsPerTurn = 64;
    // How long a closing connection keeps dropping the client's input after its last response.
    std::chrono::milliseconds lingeringClose{500};
};

}  // namespace http
