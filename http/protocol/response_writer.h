#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// The responder's header map: canonical names, one value each, kept in reused storage so that a
// request allocates nothing once the per-thread writer has warmed up.
class Headers {
  public:
    struct Field {
        std::string name;
        std::string value;
    };

    // Sets `name` to `value`, replacing any value it had. A name that is a token is stored
    // canonicalised ("content-type" becomes "Content-Type"); any other name is stored as given.
    void set(std::string_view name, std::string_view value);
    // The value of `name` (any letter case), or an empty view with `found` false.
    std::string_view get(std::string_view name, bool* found = nullptr) const;
    bool has(std::string_view name) const;
    void clear() { size_ = 0; }
    // Makes this map a copy of `other`, reusing this map's storage.
    void assign(const Headers& other);

    // The fields sorted by name in byte order. Like the views get() gives, valid until the next
    // set, assign or clear (and so not to be passed to set).
    std::span<const Field> sorted() const { return {fields_.data(), size_}; }

  private:
    const Field* find(std::string_view name) const;

    // fields_[0, size_) are in use, in name order; the rest are spares that keep their capacity.
    std::vector<Field> fields_;
    std::size_t size_ = 0;
};

// Which "Connection" line the server adds to a head.
enum class ConnectionLine : std::uint8_t { none, close, keepAlive };

// The per-request object through which a responder sets headers, writes the status and writes
// the body. The server owns one per thread and, for every request:
//
//   w.reset(head, http11, out, early);  // `out`: the connection's output buffer
//   responder(w, request);
//   ... decide the Connection line, using w.responderSetClose() ...
//   w.finish(line);                 // the whole response is now in `out`
//   ... send `out`; close afterwards if w.mustCloseAfter() ...
//
// The body is held in a 2,048-byte buffer while the responder runs; finish() then writes the head
// with the exact Content-Length, and the body. A body that outgrows the buffer makes the head go
// out at once (appended to `out`) without Content-Length: the body follows in chunks for
// HTTP/1.1, or unframed for HTTP/1.0, which the server ends by closing the connection (unless the
// responder set Content-Length itself; a HEAD response stays a head alone).
class ResponseWriter {
  public:
    static constexpr std::size_t kBodyBufferSize = 2048;

    Headers& header() { return headers_; }
    // Writes the status code (three digits) once; the header set is fixed from this moment. Later
    // calls are ignored.
    void writeHeader(int status);
    // Adds body bytes to the buffer (writing status 200 first if none was written). For a HEAD
    // request the bytes are counted and dropped. Returns the count taken.
    std::size_t write(std::string_view bytes);

    // --- used by the server ---

    // Starts a new response: `headRequest` for a HEAD request (no body on the wire), `http11` for
    // HTTP/1.1 and later. `out` must outlive finish(). `early` is the Connection line for a head
    // that goes out before the responder has returned.
    void reset(bool headRequest, bool http11, std::string& out, ConnectionLine early);
    // Completes the response into `out` from now on: a response held back while its request body
    // is read goes out with a later output.
    void setOutput(std::string& out) { out_ = &out; }
    // Completes the response in `out`: the head (status 200 if the responder wrote none) and the
    // body, or the rest of a body whose head already went out. `connection` is added to the head
    // unless the responder set "Connection" itself.
    void finish(ConnectionLine connection);

    // The status written so far; 0 before any.
    int status() const { return status_; }
    // The body outgrew the buffer and the head is already in `out`.
    bool headSent() const { return stream_ != Stream::notStarted; }
    // The responder set "Connection" to "close": the server closes after the response.
    bool responderSetClose() const;
    // The body went out unframed, so only closing the connection ends it.
    bool mustCloseAfter() const { return unframed_; }

  private:
    // What happens to body bytes once the head is out.
    enum class Stream : std::uint8_t { notStarted, chunked, raw, dropped };

    void startStream();
    void emit(std::string_view first, std::string_view second);
    void appendHead(ConnectionLine connection, bool withLength);

    Headers headers_;  // the responder's live map
    Headers sent_;     // the map as it was when the status was written
    std::string* out_ = nullptr;
    bool head_ = false;  // HEAD request: no body on the wire
    bool http11_ = true;
    ConnectionLine early_ = ConnectionLine::none;
    int status_ = 0;
    Stream stream_ = Stream::notStarted;
    bool unframed_ = false;
    std::size_t buffered_ = 0;  // body bytes held (for HEAD: counted) before the head went out
    std::array<char, kBodyBufferSize> body_;
};

}  // namespace http
