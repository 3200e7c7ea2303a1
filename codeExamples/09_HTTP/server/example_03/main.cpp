#include "base/log.h"
#include "http/server/server.h"

void apiResponse(http::ResponseWriter& w, const http::Request& r) {
    w.header().set("Content-Type", "application/json");
    base::log::println(r.target);
    if (r.method == "GET") {
        w.writeHeader(200);
        w.write(R"({"message": "GET method requested"})");
    } else if (r.method == "POST") {
        w.writeHeader(201);
        w.write(R"({"message": "POST method requested"})");
    } else {
        // The comparisons are exact, so HEAD or DELETE ends here, still with a JSON body.
        w.writeHeader(404);
        w.write(R"({"message": "Can't find method requested"})");
    }
}

void todoApiResponse(http::ResponseWriter& w, const http::Request& r) {
    w.header().set("Content-Type", "application/json");
    base::log::println(r.target);
    if (r.method == "GET") {
        w.writeHeader(200);
        w.write(R"({"message": "GET method for todo requested"})");
    } else if (r.method == "POST") {
        w.writeHeader(201);
        w.write(R"({"message": "POST method for todo requested"})");
    } else {
        w.writeHeader(404);
        w.write(R"({"message": "Can't find todo method requested"})");
    }
}

int main() {
    http::handleFunc("/", apiResponse);
    http::handleFunc("/todos", todoApiResponse);
    const http::Error err = http::listenAndServe(":8080");
    // Reached only once serving has ended; the result is then treated as a failure.
    base::log::fatal(err.text());
}
