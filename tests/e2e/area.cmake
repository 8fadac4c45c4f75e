# Whole daemons against the Drive fake: seconds of real waiting each, minutes for the round on
# the real clock. The installed program and its test-only build on a scaled clock come from
# the daemon's build and the daemon's test area.
set(AREA_PROPERTIES LABELS slow TIMEOUT 900)
cmake_language(DEFER CALL add_dependencies test_e2e tarnwell tarnwell_scaled)
cmake_language(DEFER CALL target_compile_definitions test_e2e PRIVATE
               DAEMON_PATH="$<TARGET_FILE:tarnwell>"
               SCALED_DAEMON_PATH="$<TARGET_FILE:tarnwell_scaled>")
# The whole road to a device behind its relay: the installed device-address manager and the
# tunnel program it starts, copied into the test's application folder.
cmake_language(DEFER CALL add_dependencies test_e2e navix_manager velmira_rtc)
cmake_language(DEFER CALL target_compile_definitions test_e2e PRIVATE
               NAVIX_MANAGER_PATH="$<TARGET_FILE:navix_manager>"
               VELMIRA_RTC_PATH="$<TARGET_FILE:velmira_rtc>")
