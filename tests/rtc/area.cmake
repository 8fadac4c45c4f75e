# The tunnel's tests link its library; their harness (two ends on one loop, loopback servers,
# plain sockets) is a library of its own, which the tunnel benchmark links too.
file(GLOB RTC_HARNESS_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/harness/*.cpp)
add_library(tarnwell_rtc_harness STATIC ${RTC_HARNESS_SOURCES})
target_include_directories(tarnwell_rtc_harness PUBLIC ${CMAKE_CURRENT_LIST_DIR}/harness)
target_link_libraries(tarnwell_rtc_harness PUBLIC velmira_rtc_core)
# The C++ runtime comes first, as for the web API's tests: GoogleTest's string members found
# first in the shared library's engine code would pull in the daemon's process-wide objects.
set(AREA_LIBS stdc++ tarnwell_rtc_harness)
# Whole transfers of hundreds of MiB through the harness take seconds.
tarnwell_label_slow(rtc TunnelEndToEnd.SixtyFourClientsEchoThroughAThrottledTunnel
                    TunnelEndToEnd.AnUploadClosedAtOnceArrivesWhole)
