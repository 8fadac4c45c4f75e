#pragma once
// The crash seam, beside the clock seam (clock.h): named points in the code where a crash
// leaves the most to recover from, such as the middle of an index record that spans several
// rows. Reaching a point calls the handler in force; there is none unless a test-only program
// installed one (the scaled daemon ends itself there when TARNWELL_TEST_KILL_AT names the
// point), so in the installed programs a point costs one atomic load and does nothing.

// Called with the point's name; it may end the process, throw, or return.
using KillPointHandler = void (*)(const char* name);

// Reaches the point `name`.
void KillPoint(const char* name);

// Installs `handler` for its lifetime and puts the previous one back afterwards.
class ScopedKillPointHandler {
  public:
    explicit ScopedKillPointHandler(KillPointHandler handler);
    ~ScopedKillPointHandler();
    ScopedKillPointHandler(const ScopedKillPointHandler&) = delete;
    ScopedKillPointHandler& operator=(const ScopedKillPointHandler&) = delete;

  private:
    KillPointHandler pPrevious;
};
