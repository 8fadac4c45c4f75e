# The device-address manager's library, apart from its main function. The C++ runtime comes
# first, as for the web API's tests: GoogleTest's archive refers to string members that the
# runtime exports, and found first in the shared library's index code instead they would pull
# in the sync engine and the daemon's process-wide objects it refers to.
set(AREA_LIBS stdc++ tarnwell_navix)
# The race of two right answers waits seconds for the slower device.
tarnwell_label_slow(navix ConnectTest.TheFirstCorrectAnswerWinsAndTheSearchWaitsForTheRest)
