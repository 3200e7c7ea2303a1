#include "http/protocol/response_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>

#include "http/protocol/chars.h"
#include "http/protocol/date.h"
#include "http/protocol/status.h"

namespace http {

namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kConnectionClose = "Connection: close\r\n";
constexpr std::string_view kConnectionKeepAlive = "Connection: keep-alive\r\n";
constexpr std::string_view kChunked = "Transfer-Encoding: chunked\r\n";

// Copies `piece` to `at` and returns the end of the copy (an empty view may have no data).
char* put(char* at, std::string_view piece) {
    return std::copy(piece.begin(), piece.end(), at);
}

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
void appendHex(std::string& out, std::uint64_t value) {
    char digits[16];
    const auto result = std::to_chars(std::begin(digits), std::end(digits), value, 16);
    out.append(digits, result.ptr);
}

}  // namespace

const Headers::Field* Headers::find(std::string_view name) const {
    for (const Field& field : sorted()) {
        if (equalsIgnoreCase(field.name, name)) return &field;
    }
    return nullptr;
}

void Headers::set(std::string_view name, std::string_view value) {
    // Canonicalising changes letter case only, so the given name finds its entry as it is.
    for (std::size_t i = 0; i < size_; ++i) {
        if (equalsIgnoreCase(fields_[i].name, name)) {
            fields_[i].value.assign(value);
            return;
        }
    }
    if (size_ == fields_.size()) fields_.emplace_back();
    Field& added = fields_[size_];
    // A spare keeps the name it held last, most often this very one: canonical already, since
    // canonicalising a canonical name changes nothing.
    if (added.name != name) canonicalise(name, added.name);
    added.value.assign(value);
    const auto begin = fields_.begin();
    const auto inUse = begin + static_cast<std::ptrdiff_t>(size_);
    const auto at =
        std::find_if(begin, inUse, [&](const Field& field) { return added.name < field.name; });
    std::rotate(at, inUse, inUse + 1);  // swaps strings: no allocation
    ++size_;
}

std::string_view Headers::get(std::string_view name, bool* found) const {
    const Field* field = find(name);
    if (found != nullptr) *found = field != nullptr;
    return field != nullptr ? std::string_view(field->value) : std::string_view();
}

bool Headers::has(std::string_view name) const {
    return find(name) != nullptr;
}

void Headers::assign(const Headers& other) {
    while (fields_.size() < other.size_) fields_.emplace_back();
    for (std::size_t i = 0; i < other.size_; ++i) {
        fields_[i].name.assign(other.fields_[i].name);
        fields_[i].value.assign(other.fields_[i].value);
    }
    size_ = other.size_;
}

void ResponseWriter::reset(bool headRequest, bool http11, std::string& out, ConnectionLine early) {
    headers_.clear();
    sent_.clear();
    out_ = &out;
    head_ = headRequest;
    http11_ = http11;
    early_ = early;
    status_ = 0;
    stream_ = Stream::notStarted;
    unframed_ = false;
    buffered_ = 0;
}

void ResponseWriter::writeHeader(int status) {
    if (status_ != 0) return;
    status_ = status;
    sent_.assign(headers_);
}

std::size_t ResponseWriter::write(std::string_view bytes) {
    if (status_ == 0) writeHeader(200);
    if (stream_ == Stream::notStarted) {
        if (buffered_ + bytes.size() <= kBodyBufferSize) {
            if (!head_) std::copy(bytes.begin(), bytes.end(), body_.data() + buffered_);
            buffered_ += bytes.size();
            return bytes.size();
        }
        startStream();
        // A HEAD request only counted its bytes: nothing is held.
        emit({body_.data(), head_ ? 0 : buffered_}, bytes);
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
            if (!head_) out_->append(body_.data(), buffered_);
            break;
        case Stream::chunked:
            out_->append("0\r\n\r\n");
            break;
        case Stream::raw:
        case Stream::dropped:
            break;
    }
}

bool ResponseWriter::responderSetClose() const {
    // Before the status is written, finish() will send the live map.
    const Headers& headers = status_ != 0 ? sent_ : headers_;
    bool found = false;
    const std::string_view value = headers.get("Connection", &found);
    return found && hasToken(value, "close");
}

void ResponseWriter::startStream() {
    if (head_) {
        stream_ = Stream::dropped;
    } else if (sent_.has("Content-Length")) {
        stream_ = Stream::raw;  // the responder's length frames the body
    } else if (http11_) {
        stream_ = Stream::chunked;
    } else {
        stream_ = Stream::raw;
        unframed_ = true;
    }
    // An unframed body ends with the connection, so it must not be announced as kept alive.
    const ConnectionLine line =
        unframed_ && early_ == ConnectionLine::keepAlive ? ConnectionLine::close : early_;
    appendHead(line, false);
}

void ResponseWriter::emit(std::string_view first, std::string_view second) {
    const std::size_t size = first.size() + second.size();
    switch (stream_) {
        case Stream::chunked:
            // An empty chunk would end the body.
            if (size == 0) return;
            appendHex(*out_, size);
            out_->append(kCrlf).append(first).append(second).append(kCrlf);
            break;
        case Stream::raw:
            out_->append(first).append(second);
            break;
        case Stream::notStarted:
        case Stream::dropped:
            break;
    }
}

void ResponseWriter::appendHead(ConnectionLine connection, bool withLength) {
    const std::string_view reason = reasonPhrase(status_);
    const std::span<const Headers::Field> fields = sent_.sorted();
    // The head is measured, then written in place: the lines the writer adds have a bounded
    // length, the responder's fields are counted.
    constexpr std::size_t kStatusLine = 9 + 11 + 1 + 2;  // version, status as int, SP, CRLF
    // Date, Content-Length (20 digits at most), Connection, Transfer-Encoding, the empty line.
    constexpr std::size_t kAddedLines =
        6 + kImfDateSize + 2 + 16 + 20 + 2 + kConnectionKeepAlive.size() + kChunked.size() + 2;
    std::size_t bound = kStatusLine + reason.size() + kAddedLines;
    for (const Headers::Field& field : fields) bound += field.name.size() + field.value.size() + 4;
    std::string& out = *out_;
    const std::size_t start = out.size();
    out.resize(start + bound);
    char* at = out.data() + start;

    at = put(at, http11_ ? "HTTP/1.1 " : "HTTP/1.0 ");
    at = std::to_chars(at, at + 11, status_).ptr;
    *at++ = ' ';
    at = put(at, reason);
    at = put(at, kCrlf);
    bool hasDate = false;
    bool hasLength = false;
    bool hasConnection = false;
    for (const Headers::Field& field : fields) {
        // These names are tokens, so the map holds them in canonical form.
        hasDate = hasDate || field.name == "Date";
        hasLength = hasLength || field.name == "Content-Length";
        hasConnection = hasConnection || field.name == "Connection";
        at = put(at, field.name);
        at = put(at, ": ");
        at = put(at, field.value);
        at = put(at, kCrlf);
    }
    if (!hasDate) {
        at = put(at, "Date: ");
        at = put(at, currentImfDate());
        at = put(at, kCrlf);
    }
    // A HEAD responder that wrote nothing gives no length to announce.
    if (withLength && !hasLength && !(head_ && buffered_ == 0)) {
        at = put(at, "Content-Length: ");
        at = std::to_chars(at, at + 20, buffered_).ptr;
        at = put(at, kCrlf);
    }
    if (connection != ConnectionLine::none && !hasConnection) {
        at = put(at, connection == ConnectionLine::close ? kConnectionClose : kConnectionKeepAlive);
    }
    if (stream_ == Stream::chunked) at = put(at, kChunked);
    at = put(at, kCrlf);
    out.resize(static_cast<std::size_t>(at - out.data()));
}

}  // namespace http
