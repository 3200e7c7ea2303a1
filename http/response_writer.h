#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"

namespace http {

// The responder's header map: canonical names, one value each, kept in reused storage so that a
// request allocates nothing once the per-thread writer has warmed up.
class Headers {
public:
    // Sets `name` (canonicalised: "content-type" becomes "Content-Type") to `value`, replacing any
    // value it had.
    void set(std::string_view name, std::string_view value);
    // The value of `name` (any letter case), or an empty view with `found` false.
    std::string_view get(std::string_view name, bool* found = nullptr) const;
    bool has(std::string_view name) const;
    void clear();

    struct Field {
        std::string_view name;
        std::string_view value;
    };
    // The fields sorted by name in byte order. The views are valid until the next set or clear.
    const std::vector<Field>& sorted() const;

private:
    /* storage is the implementer's choice */
};

// Which "Connection" line the server adds to a head.
enum class ConnectionLine : std::uint8_t { none, close, keepAlive };

// The per-request object through which a responder sets headers, writes the status and writes
// the body. The server owns one per thread and resets it for every request.
class ResponseWriter {
public:
    static constexpr std::size_t kBodyBufferSize = 2048;

    Headers& header() { return headers_; }
    // Writes the status code once; the header set is fixed from this moment. Later calls are
    // ignored.
    void writeHeader(int status);
    // Adds body bytes to the buffer (writing status 200 first if none was written). For a HEAD
    // request the bytes are counted and dropped. Returns the count taken.
    std::size_t write(std::string_view bytes);

    // --- used by the server ---
    /* reset for a new request, access to status / body / whether the head already went out,
       and the serialisation of the head into an output buffer; shape is the implementer's. */

private:
    Headers headers_;
};

}  // namespace http
