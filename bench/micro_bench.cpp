// The server's per-request work outside system calls: reading a request head, and serialising the
// todo response, each as the server does it for every request.
#include <benchmark/benchmark.h>

#include <ctime>
#include <string>
#include <string_view>

#include "http/protocol/head_parser.h"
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

// A fresh parser per head, as a connection uses them.
void parse(benchmark::State& state, std::string_view head) {
    for (auto _ : state) {
        http::HeadParser parser;
        if (parser.parse(head) != http::HeadParser::Status::complete ||
            parser.error() != http::HeadError::none) {
            state.SkipWithError("head not read");
            break;
        }
        benchmark::DoNotOptimize(parser.request());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(head.size()));
}
BENCHMARK_CAPTURE(parse, wrk_head, kWrkHead);
BENCHMARK_CAPTURE(parse, browser_head, kBrowserHead);

// The todo handler's response into a connection's output buffer, which the server empties once
// the response is sent.
void serialiseTodo(benchmark::State& state) {
    http::ResponseWriter writer;
    http::TextBuffer out;
    const std::time_t now = std::time(nullptr);
    for (auto _ : state) {
        out.clear();
        writer.reset({}, false, false, out, now);
        writer.header().set("Content-Type", "application/json");
        writer.writeHeader(200);
        writer.write(kBody);
        writer.finish(http::ConnectionLine::none);
        benchmark::DoNotOptimize(out.view().data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(serialiseTodo);

}  // namespace

BENCHMARK_MAIN();
