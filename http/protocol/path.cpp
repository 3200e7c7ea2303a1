#include "http/protocol/path.h"

#include "http/protocol/chars.h"

namespace http {

namespace {

bool keptInPath(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("-._~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

void percentDecode(std::string_view path, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%' && path.size() - i > 2) {
            const int high = hexValue(path[i + 1]);
            const int low = hexValue(path[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(path[i]);
    }
}

void cleanPath(std::string_view path, std::string& out) {
    // `out` holds the elements so far as "/a/b", without a trailing slash but for the root.
    out.clear();
    out.push_back('/');
    std::size_t i = 0;
    while (i < path.size()) {
        const std::size_t slash = path.find('/', i);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        const std::string_view element = path.substr(i, end - i);
        i = end + 1;
        if (element.empty() || element == ".") continue;
        if (element == "..") {
            const std::size_t last = out.rfind('/');
            out.resize(last == 0 ? 1 : last);
            continue;
        }
        if (out.size() > 1) out.push_back('/');
        out.append(element);
    }
    // A path without a leading slash is taken as rooted, and an empty one as the root, so only a
    // trailing slash of the original needs restoring.
    if (!path.empty() && path.back() == '/' && out.size() > 1) out.push_back('/');
}

bool isCleanPath(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    // Each element between slashes: "." and ".." go, and an empty one (a run of slashes) is
    // allowed only last, as the trailing slash.
    std::size_t i = 1;
    for (;;) {
        const std::size_t slash = path.find('/', i);
        if (slash == std::string_view::npos) {
            const std::string_view last = path.substr(i);
            return last != "." && last != "..";
        }
        const std::string_view element = path.substr(i, slash - i);
        if (element.empty() || element == "." || element == "..") return false;
        i = slash + 1;
    }
}

void appendPathEscaped(std::string_view path, std::string& out) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (keptInPath(byte)) {
            out.push_back(c);
        } else {
            const char escape[3] = {'%', kHex[byte >> 4], kHex[byte & 15]};
            out.append(escape, 3);
        }
    }
}

}  // namespace http
