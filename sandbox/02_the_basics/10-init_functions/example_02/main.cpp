// Included only for its start-up object, which runs a's initialisers before anything below.
#include "a/a.h"
#include "base/line_print.h"

namespace {

void init() {
    base::printLine("Init from my program");
}

// Defined after a's start-up object, so init() follows a's initialisers and precedes main().
struct MainInitialiser {
    MainInitialiser() { init(); }
};
const MainInitialiser mainInitialiser;

}  // namespace

int main() {
    base::printLine("My program");
}
