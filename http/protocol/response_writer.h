#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "http/protocol/chars.h"
#include "http/protocol/date.h"
#include "http/protocol/keep_alive.h"
#include "http/protocol/text_buffer.h"

namespace http {

// A set of header fields held as the head carries them: "Name: value" lines with their CR LF,
// sorted by name in byte order, in one block of bytes.
//
// Fields put out of use by clear() are kept behind those in use: a responder that sets the same
// fields as for the last response, in the same order, takes them back into use without copying.
class FieldLines {
  public:
    struct Field {
        std::string_view name;
        std::string_view value;
    };

    // The lines in use, ready to be copied into a head.
    std::string_view text() const { return text_.view().substr(0, inUseBytes_); }
    std::size_t size() const { return count_; }
    Field operator[](std::size_t i) const {
        const Place& place = places_[i];
        const char* line = text_.view().data() + place.offset;
        return {{line, place.nameSize}, {line + place.nameSize + 2, place.valueSize}};
    }
    // The index of the field named `name` (any letter case), or size().
    std::size_t indexOf(std::string_view name) const {
        for (std::size_t i = 0; i < count_; ++i) {
            if (places_[i].nameSize == name.size() && equalsIgnoreCase((*this)[i].name, name)) {
                return i;
            }
        }
        return count_;
    }

    // Which fields are in use: the same for two sets (this one, or copies of it) only when they
    // hold the same fields. Taking kept fields back into use changes nothing else.
    std::uint64_t changes() const { return changes_; }

    // What the server's own lines depend on.
    bool hasDate() const { return (known_ & kDate) != 0; }
    bool hasContentLength() const { return (known_ & kContentLength) != 0; }
    bool hasConnection() const { return (known_ & kConnection) != 0; }
    bool connectionClose() const { return (known_ & kConnectionClose) != 0; }

    // Takes the next kept field back into use if it is `name` (exactly) set to `value`: true then.
    // None of the fields in use may be named `name`.
    [[gnu::always_inline]] bool reuse(std::string_view name, std::string_view value) {
        if (count_ == places_.size()) return false;
        const Field kept = (*this)[count_];
        if (!bytesEqual(kept.name, name) || !bytesEqual(kept.value, value)) return false;
        const Place& place = places_[count_++];
        known_ |= place.known;
        inUseBytes_ = place.offset + place.nameSize + place.valueSize + 4;
        return true;
    }
    // Adds a field named `name`, as stored, which none of the fields in use has.
    void add(std::string_view name, std::string_view value);
    void replaceValue(std::size_t index, std::string_view value);
    // Puts every field out of use, keeping it for reuse().
    void clear() {
        count_ = 0;
        inUseBytes_ = 0;
        known_ = 0;
    }

  private:
    // The fields the server's own lines depend on, one bit each.
    enum Known : std::uint8_t {
        kDate = 1,
        kContentLength = 2,
        kConnection = 4,
        kConnectionClose = 8
    };
    struct Place {
        std::size_t offset;  // of the line in text_
        std::size_t nameSize;
        std::size_t valueSize;
        std::uint8_t known;  // of Known
    };

    static std::uint8_t knownOf(std::string_view name, std::string_view value);
    void discardKept();

    TextBuffer text_;
    std::vector<Place> places_;  // in name order: those in use, then those kept
    std::size_t count_ = 0;      // fields in use
    std::size_t inUseBytes_ = 0;
    std::uint8_t known_ = 0;     // of the fields in use
    std::uint64_t changes_ = 0;  // counts every change to the fields, those kept included
};

// The responder's header map: canonical names, one value each. After freeze() changes go to the
// live map only, the frozen set staying what the head carries; it is copied aside only if a
// responder changes the map after that.
class Headers {
  public:
    using Field = FieldLines::Field;

    // Sets `name` to `value`, replacing any value it had. A name that is a token is stored
    // canonicalised ("content-type" becomes "Content-Type"); any other name is stored as given.
    [[gnu::always_inline]] void set(std::string_view name, std::string_view value) {
        // The usual case, a responder setting the fields of its last response again, inline.
        if (!frozen_ && live_.indexOf(name) == live_.size() && live_.reuse(name, value)) return;
        update(name, value);
    }
    // The value of `name` (any letter case), or an empty view with `found` false.
    std::string_view get(std::string_view name, bool* found = nullptr) const;
    bool has(std::string_view name) const;
    // The fields in name order. Like the views get() gives, valid until the next set or clear.
    std::size_t size() const { return live_.size(); }
    Field field(std::size_t i) const { return live_[i]; }
    void clear() {
        live_.clear();
        frozen_ = copied_ = false;
    }

    // --- used by the response writer ---

    // Fixes the set that the head carries.
    void freeze() { frozen_ = true; }
    // The set the head carries: as it was at freeze(), or the live one before.
    const FieldLines& sent() const { return copied_ ? frozenCopy_ : live_; }

  private:
    void update(std::string_view name, std::string_view value);

    FieldLines live_;
    FieldLines frozenCopy_;  // the set at freeze(), once the live one has changed after it
    bool frozen_ = false;
    bool copied_ = false;
    std::string canonical_;  // room for a name being canonicalised
};

// The per-request object through which a responder sets headers, writes the status and writes
// the body. The server owns one per thread and, for every request:
//
//   w.reset(facts, head, bodyAnnounced, out, now);  // `out`: the connection's output buffer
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
//
// Three caches make the usual response, the same as the last one but for its body, cost little.
// Each rests on an invariant that the code keeps and nothing else checks at run time:
//  1. Kept fields (FieldLines): the fields put out of use by clear() stay behind those in use, and
//     reuse() takes one back only when name and value are byte for byte those set now, in the
//     same order; every other change discards what is kept and counts in changes(). So two equal
//     changes() with the same count in use mean the same field lines.
//  2. The memoised head (memoHead_ under memoKey_): it is the head composeHead() gives for
//     memoKey_, and memoKey_ holds everything a head shows: status, version, chunking, the
//     server's Connection line, the field lines (by changes() and the count in use), the
//     Content-Length and the second of the Date (0 when a responder's Date stands for it).
//     A new input to the head must become a key field, or a reused head is stale.
//  3. The head placed before the body: when memoBeforeBody_, the kHeadRoom bytes before body()
//     end with a copy of memoHead_, so that head and body go out in one copy. Only composeHead()
//     writes there, and the body never writes before body().
// Debug builds check 2 and 3: a reused head is composed afresh and compared, and a difference
// ends the process.
class ResponseWriter {
  public:
    static constexpr std::size_t kBodyBufferSize = 2048;

    Headers& header() { return headers_; }
    // Writes the status code (three digits) once; the header set is fixed from this moment. Later
    // calls are ignored.
    void writeHeader(int status) {
        // 0 stands for no status yet, so writing it changes nothing.
        if (status_ != 0 || status == 0) return;
        status_ = status;
        headers_.freeze();
    }
    // Adds body bytes to the buffer (writing status 200 first if none was written). For a HEAD
    // request the bytes are counted and dropped. Returns the count taken.
    std::size_t write(std::string_view bytes) {
        if (status_ != 0 && stream_ == Stream::notStarted && !head_ &&
            bytes.size() <= kBodyBufferSize - buffered_) {
            TextBuffer::copy(body() + buffered_, bytes);
            buffered_ += bytes.size();
            return bytes.size();
        }
        return writeOther(bytes);
    }

    // --- used by the server ---

    // Starts a new response to a request with `request` facts: `headRequest` for a HEAD request
    // (no body on the wire), `bodyAnnounced` when it announced a body, which a head that goes out
    // before the responder has returned cannot wait for. `out` must outlive finish(). `now` is the
    // time of the Date line, in whole seconds.
    void reset(const RequestFacts& request, bool headRequest, bool bodyAnnounced, TextBuffer& out,
               std::time_t now) {
        headers_.clear();
        out_ = &out;
        request_ = request;
        head_ = headRequest;
        bodyAnnounced_ = bodyAnnounced;
        now_ = now;
        status_ = 0;
        stream_ = Stream::notStarted;
        unframed_ = false;
        buffered_ = 0;
    }
    // Completes the response into `out`, with a head dated `now`: a response held back while its
    // request body is read goes out with a later output.
    void setOutput(TextBuffer& out, std::time_t now) {
        out_ = &out;
        now_ = now;
    }
    // Completes the response in `out`: the head (status 200 if the responder wrote none) and the
    // body, or the rest of a body whose head already went out. `connection` is added to the head
    // unless the responder set "Connection" itself.
    void finish(ConnectionLine connection);

    // The status written so far; 0 before any.
    int status() const { return status_; }
    // The body outgrew the buffer and the head is already in `out`.
    bool headSent() const { return stream_ != Stream::notStarted; }
    // The responder set "Connection" to "close": the server closes after the response.
    bool responderSetClose() const { return headers_.sent().connectionClose(); }
    // The body went out unframed, so only closing the connection ends it.
    bool mustCloseAfter() const { return unframed_; }

  private:
    // What happens to body bytes once the head is out.
    enum class Stream : std::uint8_t { notStarted, chunked, raw, dropped };

    // The head's lines other than the fields: status line, framing and Connection line, and how
    // many fields are in use. One word, compared as one.
    struct HeadShape {
        std::uint64_t status : 32 = 0;  // 0 for no head yet: every head has a status
        std::uint64_t http11 : 1 = 0;
        std::uint64_t chunked : 1 = 0;
        std::uint64_t connection : 2 = 0;  // of ConnectionLine
        // The count of fields in use cannot come near 2^28: each takes bytes of its own.
        std::uint64_t fieldCount : 28 = 0;
    };
    static_assert(sizeof(HeadShape) == sizeof(std::uint64_t));
    static constexpr std::size_t kFieldCountMask = (std::size_t{1} << 28) - 1;
    // What a head is made of: its shape, the header lines (by FieldLines::changes() and, in the
    // shape, how many are in use), the Content-Length and the second of the Date. Four words, so
    // that telling a head from the last one is four compares.
    struct HeadKey {
        HeadShape shape;
        std::uint64_t changes = 0;
        std::size_t length = 0;  // of the Content-Length line; kNoLength for none
        std::time_t second = 0;
        bool operator==(const HeadKey& other) const {
            return std::bit_cast<std::uint64_t>(shape) ==
                       std::bit_cast<std::uint64_t>(other.shape) &&
                   changes == other.changes && length == other.length && second == other.second;
        }
    };
    static constexpr std::size_t kNoLength = ~std::size_t{0};

    std::size_t writeOther(std::string_view bytes);
    void startStream();
    void emit(std::string_view first, std::string_view second);
    void appendHead(ConnectionLine connection, bool withLength);
    void composeHead(const HeadKey& key, ConnectionLine connection, const FieldLines& fields);
    void putHeadTogether(TextBuffer& head, const HeadKey& key, ConnectionLine connection,
                         const FieldLines& fields);
#ifndef NDEBUG
    void checkMemo(const HeadKey& key, ConnectionLine connection, const FieldLines& fields);
    TextBuffer freshHead_;  // room for the check's head, kept so that checking allocates once
#endif
    friend struct ResponseWriterPeer;  // tests make a memo stale on purpose
    std::string_view dateLine();

    Headers headers_;
    TextBuffer* out_ = nullptr;
    RequestFacts request_;
    bool head_ = false;  // HEAD request: no body on the wire
    bool bodyAnnounced_ = false;
    std::time_t now_ = 0;
    int status_ = 0;
    Stream stream_ = Stream::notStarted;
    bool unframed_ = false;
    std::size_t buffered_ = 0;  // body bytes held (for HEAD: counted) before the head went out

    char* body() {
        return response_.data() + kHeadRoom;
    }

    // The last head written, and what it was made from. A head of up to kHeadRoom bytes is also
    // kept right before the body buffer, so that head and body go to the output in one copy.
    static constexpr std::size_t kHeadRoom = 512;
    TextBuffer memoHead_;
    HeadKey memoKey_;
    bool memoBeforeBody_ = false;
    // The Date line of second dateSecond_.
    std::time_t dateSecond_ = 0;
    bool dateValid_ = false;
    std::array<char, 6 + kImfDateSize + 2> dateLine_;  // "Date: ", the date, CR LF

    std::array<char, kHeadRoom + kBodyBufferSize> response_;  // the memoised head, the body
};

}  // namespace http
