#pragma once

#include <optional>
#include <string>

#include "tests/support/descriptors.h"

namespace testing_support {

// What `program` holds for itself once it serves, with no connection open: started and asked one
// request on port 8080. Empty where its descriptors cannot be read; a server that does not start
// fails the running test.
std::optional<Descriptors> startUpDescriptors(const std::string& program);

// Starts `program` under descriptor limits too low for a start-up that needs `needed` (its
// highest descriptor plus one): room for one descriptor beyond the standard streams, for a few,
// for about half and for all but the last few. Under each, the running test expects the server
// to end with status 1 and one fatal line naming the shortage, before port 8080 ever accepts.
void expectShortStartUpsToEnd(const std::string& program, long needed);

}  // namespace testing_support
