#include "a/a.h"

#include "base/line_print.h"

namespace a {

namespace {

// One scope cannot hold two `init()`, so each initialiser has a namespace of its own.
namespace first {
void init() {
    base::printLine("Init 1 from package a");
}
}  // namespace first

namespace second {
void init() {
    base::printLine("Init 2 from package a");
}
}  // namespace second

// Constant-initialised, hence already false when the first Initialiser runs, whichever unit
// that is. Start-up is single-threaded, so a plain flag suffices.
bool initialised = false;

}  // namespace

Initialiser::Initialiser() {
    if (initialised) return;
    initialised = true;
    first::init();
    second::init();
}

}  // namespace a
