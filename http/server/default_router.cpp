/*
 * Builds the process's one default router on first call, thread-safely.
 */
#include "http/server/default_router.h"

#include "base/log.h"

namespace http {

Router& defaultRouter() {
    static Router router(base::log::println);
    return router;
}

}  // namespace http
