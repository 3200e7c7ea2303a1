#pragma once

#include <optional>
#include <string>

#include "tests/support/descriptors.h"

namespace testing_support {

// The CPUs a start-up test runs the server on, so that it makes two loops: enough to show the
// order in which start-up makes them, and few enough that the rings' locked memory, which all of
// a user's processes share, runs out nowhere near as soon as with a loop for every CPU.
inline constexpr unsigned kStartUpCpus = 2;

// Whether a server run with (almost) no descriptor free can be trusted to say why it ends: not in
// the build with UBSan, whose vptr check probes memory through a pipe and, where it gets none,
// reports an object of the right type as wrong, then ends the process.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kTypeChecksNeedDescriptors = true;
#elif defined(__has_feature)
inline constexpr bool kTypeChecksNeedDescriptors = __has_feature(address_sanitizer);
#else
inline constexpr bool kTypeChecksNeedDescriptors = false;
#endif

// What `program` holds for itself once it serves, with no connection open: started on
// kStartUpCpus and asked one request on port 8080. Empty where its descriptors cannot be read; a
// server that does not start fails the running test.
std::optional<Descriptors> startUpDescriptors(const std::string& program);

// Starts `program` under descriptor limits too low for the start-up that `needs` shows: room for
// one descriptor beyond the standard streams, for a few, for about half and for all but the last
// few. Under each, the running test expects the server to end with status 1 and one fatal line
// naming the shortage before port 8080 ever accepts, or, where this run's loops need fewer
// descriptors than those measured (epoll serves where the rings' locked memory was spent), to
// serve with every descriptor already there when the port first accepts.
void expectShortStartUpsToEnd(const std::string& program, const Descriptors& needs);

}  // namespace testing_support
