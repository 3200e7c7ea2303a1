#include "http/response_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>

#include "http/chars.h"
#include "http/date.h"
#include "http/status.h"

namespace http {

namespace {

constexpr std::string_view kCrlf = "\r\n";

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
    forEachToken(list, [&](std::string_view each) { found = found || equalsIgnoreCase(each, token); });
    return found;
}

void appendNumber(std::string& out, std::uint64_t value, int base) {
    char digits[20];
    const auto result = std::to_chars(std::begin(digits), std::end(digits), value, base);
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
    canonicalise(name, added.name);
    added.value.assign(value);
    const auto begin = fields_.begin();
    const auto inUse = begin + static_cast<std::ptrdiff_t>(size_);
    const auto at = std::find_if(begin, inUse,
                                 [&](const Field& field) { return added.name < field.name; });
    std::rotate(at, inUse, inUse + 1);  // swaps strings: no allocation
    ++size_;
}

std::string_view Headers::get(std::string_view name, bool* found) const {
    const Field* field = find(name);
    if (found != nullptr) *found = field != nullptr;
    return field != nullptr ? std::string_view(field->value) : std::string_view();
}

bool Headers::has(std::string_view name) const { return find(name) != nullptr; }

void Headers::assign(const Headers& other) {
    while (fields_.size() < other.size_) fields_.emplace_back();
    for (std::size_t i = 0; i < other.size_; ++i) {
        fields_[i].name.assign(other.fields_[i].name);
        fields_[i].value.assign(other.fields_[i].value);
    }
    size_ = other.size_;
}

void ResponseWriter::reset(const Request& request, std::string& out, ConnectionLine early) {
    headers_.clear();
    sent_.clear();
    out_ = &out;
    head_ = request.method == "HEAD";
    http11_ = request.atLeastHttp11();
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
            appendNumber(*out_, size, 16);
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
    std::string& out = *out_;
    out.append(http11_ ? "HTTP/1.1 " : "HTTP/1.0 ");
    char code[16];
    const auto codeEnd = std::to_chars(std::begin(code), std::end(code), status_).ptr;
    out.append(code, codeEnd).append(" ").append(reasonPhrase(status_)).append(kCrlf);
    for (const Headers::Field& field : sent_.sorted()) {
        out.append(field.name).append(": ").append(field.value).append(kCrlf);
    }
    if (!sent_.has("Date")) out.append("Date: ").append(currentImfDate()).append(kCrlf);
    // A HEAD responder that wrote nothing gives no length to announce.
    if (withLength && !sent_.has("Content-Length") && !(head_ && buffered_ == 0)) {
        out.append("Content-Length: ");
        appendNumber(out, buffered_, 10);
        out.append(kCrlf);
    }
    if (connection != ConnectionLine::none && !sent_.has("Connection")) {
        out.append(connection == ConnectionLine::close ? "Connection: close\r\n"
                                                       : "Connection: keep-alive\r\n");
    }
    if (stream_ == Stream::chunked) out.append("Transfer-Encoding: chunked\r\n");
    out.append(kCrlf);
}

}  // namespace http
