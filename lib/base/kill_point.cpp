/*
 * Keeps one process-wide handler in an atomic pointer; scopes swap it, so nested ones must end in
 * reverse order of their construction.
 */
#include "base/kill_point.h"

#include <atomic>

namespace {

std::atomic<KillPointHandler> g_killPointHandler{nullptr};

}  // namespace

void KillPoint(const char* name) {
    if (KillPointHandler handler = g_killPointHandler.load()) handler(name);
}

ScopedKillPointHandler::ScopedKillPointHandler(KillPointHandler handler)
    : pPrevious(g_killPointHandler.exchange(handler)) {}

ScopedKillPointHandler::~ScopedKillPointHandler() {
    g_killPointHandler.store(pPrevious);
}
