# The tunnel's tests link its library; their harness (two ends on one loop, loopback servers,
# plain sockets, two WebRTC peers in network namespaces) is a library of its own, which the
# tunnel benchmarks link too.
file(GLOB RTC_HARNESS_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/harness/*.cpp)
add_library(tarnwell_rtc_harness STATIC ${RTC_HARNESS_SOURCES})
target_include_directories(tarnwell_rtc_harness PUBLIC ${CMAKE_CURRENT_LIST_DIR}/harness)
target_link_libraries(tarnwell_rtc_harness PUBLIC velmira_rtc_core tarnwell_testsupport)
# The C++ runtime comes first, as for the web API's tests: GoogleTest's string members found
# first in the shared library's engine code would pull in the daemon's process-wide objects.
set(AREA_LIBS stdc++ tarnwell_rtc_harness)
# Whole transfers of hundreds of MiB through the harness take seconds.
tarnwell_label_slow(rtc TunnelEndToEnd.SixtyFourClientsEchoThroughAThrottledTunnel
                    TunnelEndToEnd.AnUploadClosedAtOnceArrivesWhole
                    LayerPeerTest.SixtyFourMiBGoOutAndComeBackByteExact
                    Roles/AiortcTransferTest.SixtyFourMiBGoOutAndComeBackByteExact/TheLayerOffers
                    Roles/AiortcTransferTest.SixtyFourMiBGoOutAndComeBackByteExact/TheAiortcPeerOffers)
# GLib, GStreamer and libnice keep one-time allocations for the life of the process; the
# file names them narrowly, so leak detection stays on for everything else. GLib is built
# without frame pointers: only the full unwinder sees that an allocation came from a library's
# initialiser, so the tests unwind fully (the peer processes they start do not).
set(RTC_LSAN_OPTIONS "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan.supp")
set(AREA_PROPERTIES ENVIRONMENT ${RTC_LSAN_OPTIONS}
    ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::fast_unwind_on_malloc=0")
# A layer peer as a process of its own, run inside a network namespace by the tests and the
# channel benchmark; built with the tests, never installed.
add_executable(layer_peer ${CMAKE_CURRENT_LIST_DIR}/layer_peer/layer_peer.cpp)
target_include_directories(layer_peer PRIVATE ${CMAKE_CURRENT_LIST_DIR}/harness)
target_link_libraries(layer_peer PRIVATE velmira_rtc_core)
cmake_language(DEFER CALL add_dependencies test_rtc layer_peer)
cmake_language(DEFER CALL target_compile_definitions test_rtc PRIVATE
               LAYER_PEER_PATH="$<TARGET_FILE:layer_peer>")
# The data-channel pipe and the port forward: the layer peer plays the far end of a port
# forward (--tunnel), and the whole-channel tests take seconds.
target_sources(layer_peer PRIVATE ${CMAKE_CURRENT_LIST_DIR}/harness/tunnel_far_end.cpp
                                  ${CMAKE_CURRENT_LIST_DIR}/harness/run_on_loop.cpp)
tarnwell_label_slow(rtc ForwardTest.BytesCrossByteExactBothWaysAlsoWhenTheChannelOpensLate
                    ForwardTest.SixtyFiveConnectionsAreCarriedAndTheNextIsClosedAtOnce
                    ForwardTest.TheDeviceClosingTheChannelClosesTheListenerAndTheCarriedConnections)
# Signalling and the peer connection of the tunnel client: each case links two namespaces
# through the relay or waits out a shortened bound.
tarnwell_label_slow(rtc SignallingTest.ConnectNASLinksAndClosesTheSocketWithNoSecretInTheLog
                    SignallingTest.ADeviceThatFailsTheProofOnCmdEndsTheAttempt
                    SignallingTest.BadFramesAreIgnored
                    SignallingTest.NoUpnpSearchLeavesWhileTheLinkIsMade)
# The tunnel program's own tests start the built program as its parent does; the whole
# transfers through it take a minute or more in the sanitized build.
cmake_language(DEFER CALL add_dependencies test_rtc velmira_rtc)
cmake_language(DEFER CALL target_compile_definitions test_rtc PRIVATE
               VELMIRA_RTC_PATH="$<TARGET_FILE:velmira_rtc>")
tarnwell_label_slow(rtc
    FarEnds/VelmiraRtcTest.CarriesWholeTransfersSeveralAtOnceOnLoopbackOnly/TheAiortcPeer
    FarEnds/VelmiraRtcTest.CarriesWholeTransfersSeveralAtOnceOnLoopbackOnly/TheLayerPeer)
# A peer that vanishes without a word is seen only once the keepalive checks go unanswered,
# within about half a minute.
tarnwell_label_slow(rtc LayerPeerTest.APeerKilledOutrightIsSeenToFail
                    FarEnds/VelmiraRtcTest.EndsWithStatusZeroSoonAfterThePeerGoesAway/TheLayerPeer)
