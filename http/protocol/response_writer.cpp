/*
 * Builds an HTTP/1 response in the output buffer the server supplies, from the header fields a
 * responder sets and the body bytes it writes. Body bytes gather in response_ until finish(),
 * which then knows the exact length; if they outgrow it, startStream() puts the head out early and
 * emit() passes the body on in chunks or raw. Both routes meet in appendHead(), which reuses the
 * memoised head when its key matches and otherwise has composeHead() build a new one. Field lines
 * are edited in place in one block, so their offsets, known bits and change count have to move
 * together with the text.
 */
#include "http/protocol/response_writer.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "http/protocol/chars.h"
#include "http/protocol/date.h"
#include "http/protocol/status.h"

namespace http {

namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kDateName = "Date: ";
constexpr std::string_view kConnectionClose = "Connection: close\r\n";
constexpr std::string_view kConnectionKeepAlive = "Connection: keep-alive\r\n";
constexpr std::string_view kChunked = "Transfer-Encoding: chunked\r\n";

// Puts a capital at the start and after each "-" and lower-cases the rest: "x-FOO-id" becomes
// "X-Foo-Id".
void canonicalise(std::string_view name, std::string& out) {
    out.assign(name);
    if (!isToken(name)) return;
    bool startOfWord = true;
    for (char& c : out) {
        c = startOfWord ? toUpper(c) : toLower(c);
        startOfWord = c == '-';
    }
}

// Whether a comma- or blank-separated list holds `token` in any letter case.
bool hasToken(std::string_view list, std::string_view token) {
    bool found = false;
    forEachToken(list,
                 [&](std::string_view each) { found = found || equalsIgnoreCase(each, token); });
    return found;
}

// A chunk-size line's number.
void appendHex(TextBuffer& out, std::uint64_t value) {
    // A 64-bit value takes at most 16 hexadecimal digits, so to_chars() cannot run out of room.
    char digits[16];
    const auto size = static_cast<std::size_t>(
        std::to_chars(std::begin(digits), std::end(digits), value, 16).ptr - digits);
    std::memcpy(out.append(size), digits, size);
}

template <typename Number>
void appendDecimal(TextBuffer& out, Number value) {
    // The longest 64-bit number takes 20 characters, a sign included.
    char digits[24];
    const auto size =
        static_cast<std::size_t>(std::to_chars(digits, std::end(digits), value).ptr - digits);
    std::memcpy(out.append(size), digits, size);
}

}  // namespace

// The length picks the one name worth comparing. "Connection" with "close" gives two bits, 4 | 8 =
// 12, and with "keep-alive" just 4, as hasConnection() and connectionClose() each test their own
// bit.
std::uint8_t FieldLines::knownOf(std::string_view name, std::string_view value) {
    // Token names are stored canonical, so these compare exactly.
    switch (name.size()) {
        case 4:
            return name == "Date" ? kDate : 0;
        case 10:
            if (name != "Connection") return 0;
            return hasToken(value, "close") ? kConnection | kConnectionClose : kConnection;
        case 14:
            return name == "Content-Length" ? kContentLength : 0;
        default:
            return 0;
    }
}

// Kept lines sit behind those in use, so cutting both arrays back leaves the fields in use as they
// were. The change is counted even when nothing was kept, so one add() raises changes_ by two;
// readers compare it for equality only.
void FieldLines::discardKept() {
    places_.resize(count_);
    text_.truncate(inUseBytes_);
    ++changes_;
}

// Keeps places_ and the text in name order. With only Date in use, adding "Content-Type: text/css"
// needs 12 + 2 + 8 + 2 = 24 bytes and goes to index 0, so Date's offset rises from 0 to 24.
void FieldLines::add(std::string_view name, std::string_view value) {
    discardKept();
    const std::size_t lineSize = name.size() + 2 + value.size() + kCrlf.size();
    const std::uint8_t known = knownOf(name, value);
    // Its place in name order: mostly the end, as a responder sets few fields.
    std::size_t index = count_;
    while (index > 0 && name < (*this)[index - 1].name) --index;
    char* at;
    if (index == count_) {
        // The offset is read before append() grows the block, so it is where the new line starts.
        places_.push_back({text_.size(), name.size(), value.size(), known});
        at = text_.append(lineSize);
    } else {
        const std::size_t offset = places_[index].offset;
        // The displaced line and those after it move back by lineSize, and the new line takes over
        // the old offset; splice() then opens the same gap in the text.
        for (std::size_t i = index; i < count_; ++i) places_[i].offset += lineSize;
        places_.insert(places_.begin() + static_cast<std::ptrdiff_t>(index),
                       Place{offset, name.size(), value.size(), known});
        at = text_.splice(offset, 0, lineSize);
    }
    at = TextBuffer::copy(at, name);
    *at++ = ':';
    *at++ = ' ';
    at = TextBuffer::copy(at, value);
    TextBuffer::copy(at, kCrlf);
    ++count_;
    inUseBytes_ = text_.size();
    known_ |= known;
    ++changes_;
}

void FieldLines::replaceValue(std::size_t index, std::string_view value) {
    discardKept();
    Place& place = places_[index];
    const std::size_t at = place.offset + place.nameSize + 2;
    TextBuffer::copy(text_.splice(at, place.valueSize, value.size()), value);
    // Later lines shift by the change in size. When a value goes from 10 bytes to 4, an offset of
    // 50 becomes 50 + 4 - 10 = 44; adding first keeps the unsigned sum from passing below zero.
    for (std::size_t i = index + 1; i < count_; ++i) {
        places_[i].offset = places_[i].offset + value.size() - place.valueSize;
    }
    // The loop above still needs the old size, so it is overwritten only now.
    place.valueSize = value.size();
    place.known = knownOf((*this)[index].name, value);
    inUseBytes_ = text_.size();
    // Rebuilt from the fields in use, because a bit can also go away: Connection changed from
    // "close" to "keep-alive" has to lose kConnectionClose.
    known_ = 0;
    for (std::size_t i = 0; i < count_; ++i) known_ |= places_[i].known;
    ++changes_;
}

void Headers::update(std::string_view name, std::string_view value) {
    // The first change after freeze() saves the set that sent() has to go on giving; later changes
    // find copied_ set and leave that copy alone.
    if (frozen_ && !copied_) {
        frozenCopy_ = live_;
        copied_ = true;
    }
    // Canonicalising changes letter case only, so the given name finds its entry as it is.
    const std::size_t index = live_.indexOf(name);
    if (index < live_.size()) {
        live_.replaceValue(index, value);
    } else if (!live_.reuse(name, value)) {
        canonicalise(name, canonical_);
        // The add drops the kept fields, so one new name or value ends reuse for the rest of this
        // response.
        live_.add(canonical_, value);
    }
}

// Reads the live map, so after freeze() it also shows changes that the head does not carry.
std::string_view Headers::get(std::string_view name, bool* found) const {
    const std::size_t index = live_.indexOf(name);
    const bool there = index < live_.size();
    if (found != nullptr) *found = there;
    return there ? live_[index].value : std::string_view();
}

bool Headers::has(std::string_view name) const {
    return live_.indexOf(name) < live_.size();
}

// Takes what write() does not handle inline: no status yet, a HEAD request, a started stream, or
// bytes that do not fit. With 2,000 bytes held, 100 more make 2,100, over 2,048, so the stream
// starts; if it is chunked, both parts leave as one chunk of size 834 in hexadecimal.
std::size_t ResponseWriter::writeOther(std::string_view bytes) {
    if (status_ == 0) writeHeader(200);
    if (stream_ == Stream::notStarted) {
        if (buffered_ + bytes.size() <= kBodyBufferSize) {
            if (!head_) TextBuffer::copy(body() + buffered_, bytes);
            // HEAD bytes count too, so that finish() can announce the length the body would have
            // had.
            buffered_ += bytes.size();
            return bytes.size();
        }
        // Comes before emit(), which needs the head already in the output and switches on the
        // stream_ chosen here.
        startStream();
        // A HEAD request only counted its bytes: nothing is held.
        emit({body(), head_ ? 0 : buffered_}, bytes);
        buffered_ = 0;
        return bytes.size();
    }
    emit({}, bytes);
    return bytes.size();
}

void ResponseWriter::finish(ConnectionLine connection) {
    if (status_ == 0) writeHeader(200);
    switch (stream_) {
        case Stream::notStarted:
            appendHead(connection, true);
            break;
        case Stream::chunked:
            // The chunk of size zero ends the body, and the blank line after it ends an empty
            // trailer section.
            out_->append("0\r\n\r\n");
            break;
        case Stream::raw:
        case Stream::dropped:
            break;
    }
}

// Settles the framing before the head is written, because appendHead() reads stream_ both for the
// chunked line and to leave the held body to emit(). HEAD is tested first, so its head gets no
// Transfer-Encoding line.
void ResponseWriter::startStream() {
    if (head_) {
        stream_ = Stream::dropped;
    } else if (headers_.sent().hasContentLength()) {
        stream_ = Stream::raw;  // the responder's length frames the body
    } else if (request_.http11) {
        stream_ = Stream::chunked;
    } else {
        stream_ = Stream::raw;
        unframed_ = true;
    }
    // The head leaves before the request's body can be disposed of, and an unframed body ends
    // with the connection: its Connection line is decided now.
    appendHead(decideKeepAlive(request_, {false, unframed_}, bodyAnnounced_).line, false);
}

void ResponseWriter::emit(std::string_view first, std::string_view second) {
    const std::size_t size = first.size() + second.size();
    switch (stream_) {
        case Stream::chunked:
            // An empty chunk would end the body.
            if (size == 0) return;
            appendHex(*out_, size);
            out_->append(kCrlf);
            out_->append(first);
            out_->append(second);
            out_->append(kCrlf);
            break;
        case Stream::raw:
            out_->append(first);
            out_->append(second);
            break;
        case Stream::notStarted:
        case Stream::dropped:
            break;
    }
}

inline void ResponseWriter::appendHead(ConnectionLine connection, bool withLength) {
    const FieldLines& fields = headers_.sent();
    // A responder's own Connection line stands for the server's.
    if (fields.hasConnection()) connection = ConnectionLine::none;
    HeadKey key;
    key.shape.status = static_cast<std::uint32_t>(status_);
    key.shape.http11 = request_.http11;
    key.shape.chunked = stream_ == Stream::chunked;
    key.shape.connection = static_cast<std::uint8_t>(connection) & 3u;
    key.shape.fieldCount = fields.size() & kFieldCountMask;
    key.changes = fields.changes();
    // A HEAD responder that wrote nothing gives no length to announce.
    key.length = withLength && !fields.hasContentLength() && !(head_ && buffered_ == 0) ? buffered_
                                                                                        : kNoLength;
    // With a responder's own Date the clock plays no part in the head, and a fixed 0 lets it be
    // reused as the seconds pass.
    key.second = fields.hasDate() ? 0 : now_;
    if (!(key == memoKey_)) {
        composeHead(key, connection, fields);
    } else {
#ifndef NDEBUG
        checkMemo(key, connection, fields);
#endif
    }
    // The body follows a head that goes out before the responder has returned.
    const std::size_t body = stream_ == Stream::notStarted && !head_ ? buffered_ : 0;
    // The head's copy ends where the body starts, so one range covers both: a 150-byte head and a
    // 20-byte body are the 170 bytes from offset 512 - 150 = 362.
    if (memoBeforeBody_) {
        // A head and its body are longer than the pieces copy() inlines: one plain copy.
        const std::size_t size = memoHead_.size() + body;
        std::memcpy(out_->append(size), response_.data() + kHeadRoom - memoHead_.size(), size);
    } else {
        // A head longer than kHeadRoom has no copy before the body, so the two are appended apart.
        out_->append(memoHead_.view());
        out_->append({response_.data() + kHeadRoom, body});
    }
}

// The memoised head, its key and its placed copy are renewed together. The copy's last byte falls
// just before body(), so body bytes already held are not touched.
void ResponseWriter::composeHead(const HeadKey& key, ConnectionLine connection,
                                 const FieldLines& fields) {
    TextBuffer& head = memoHead_;
    putHeadTogether(head, key, connection, fields);
    memoKey_ = key;
    memoBeforeBody_ = head.size() <= kHeadRoom;
    if (memoBeforeBody_) TextBuffer::copy(body() - head.size(), head.view());
}

// The field lines go in as one block, each already ended by CR LF, and the server's own lines
// follow. The last CR LF makes the blank line that ends the head.
void ResponseWriter::putHeadTogether(TextBuffer& head, const HeadKey& key,
                                     ConnectionLine connection, const FieldLines& fields) {
    head.clear();
    head.append(request_.http11 ? "HTTP/1.1 " : "HTTP/1.0 ");
    appendDecimal(head, status_);
    head.append(" ");
    head.append(reasonPhrase(status_));
    head.append(kCrlf);
    head.append(fields.text());
    if (!fields.hasDate()) head.append(dateLine());
    if (key.length != kNoLength) {
        head.append("Content-Length: ");
        appendDecimal(head, key.length);
        head.append(kCrlf);
    }
    if (connection == ConnectionLine::close) head.append(kConnectionClose);
    if (connection == ConnectionLine::keepAlive) head.append(kConnectionKeepAlive);
    if (stream_ == Stream::chunked) head.append(kChunked);
    head.append(kCrlf);
}

#ifndef NDEBUG
// Composes into freshHead_, so that memoHead_ stays as it was for the comparison. A head too long
// for the room counts as placed, having no copy to compare.
void ResponseWriter::checkMemo(const HeadKey& key, ConnectionLine connection,
                               const FieldLines& fields) {
    putHeadTogether(freshHead_, key, connection, fields);
    const std::string_view memo = memoHead_.view();
    const bool placed =
        !memoBeforeBody_ || std::string_view(body() - memo.size(), memo.size()) == memo;
    if (freshHead_.view() == memo && placed) return;
    const std::string_view fresh = freshHead_.view();
    std::fprintf(stderr,
                 "response writer: the memoised head is stale%s\nmemo:\n%.*s\nfresh:\n%.*s\n",
                 placed ? "" : " (its copy before the body differs)", static_cast<int>(memo.size()),
                 memo.data(), static_cast<int>(fresh.size()), fresh.data());
    std::abort();
}
#endif

// Formats the date again only when the second changes, so heads that differ just in length or
// fields share the line. dateValid_ tells an unfilled cache from one for second 0, the starting
// value of dateSecond_.
std::string_view ResponseWriter::dateLine() {
    if (!dateValid_ || dateSecond_ != now_) {
        char date[kImfDateSize];
        formatImfDate(now_, date);
        char* at = TextBuffer::copy(dateLine_.data(), kDateName);
        at = TextBuffer::copy(at, {date, kImfDateSize});
        TextBuffer::copy(at, kCrlf);
        dateSecond_ = now_;
        dateValid_ = true;
    }
    return {dateLine_.data(), dateLine_.size()};
}

}  // namespace http
