// The server's per-request work outside system calls: finding and parsing a request head, and
// serialising the todo response, each as the server does it for every request.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "http/protocol/head_parser.h"
#include "http/protocol/request.h"
#include "http/protocol/response_writer.h"

namespace {

// What wrk sends.
constexpr std::string_view kWrkHead = "GET /todos HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n";

// What a browser sends.
constexpr std::string_view kBrowserHead =
    "GET /todos?page=2 HTTP/1.1\r\n"
    "Host: localhost:8080\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: en-GB,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Connection: keep-alive\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "Sec-Fetch-Dest: document\r\n"
    "\r\n";

constexpr std::string_view kBody = R"({"message": "GET method for todo requested"})";

// A fresh scanner and request per head, as a connection uses them.
void scanAndParse(benchmark::State& state, std::string_view head) {
    for (auto _ : state) {
        http::HeadScanner scanner;
        if (scanner.scan(head) != http::HeadScanner::Status::complete) {
            state.SkipWithError("head not complete");
            break;
        }
        http::Request request;
        http::HeadError error = http::parseHead(head.substr(0, scanner.headSize()), request);
        benchmark::DoNotOptimize(error);
        benchmark::DoNotOptimize(request);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(head.size()));
}
BENCHMARK_CAPTURE(scanAndParse, wrk_head, kWrkHead);
BENCHMARK_CAPTURE(scanAndParse, browser_head, kBrowserHead);

// The todo handler's response into a connection's output buffer, which the server empties once
// the response is sent.
void serialiseTodo(benchmark::State& state) {
    http::Request request;
    if (http::parseHead(kWrkHead, request) != http::HeadError::none) {
        state.SkipWithError("head rejected");
        return;
    }
    http::ResponseWriter writer;
    std::string out;
    for (auto _ : state) {
        out.clear();
        writer.reset(request.method == "HEAD", request.atLeastHttp11(), out,
                     http::ConnectionLine::none);
        writer.header().set("Content-Type", "application/json");
        writer.writeHeader(200);
        writer.write(kBody);
        writer.finish(http::ConnectionLine::none);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(serialiseTodo);

}  // namespace

BENCHMARK_MAIN();
