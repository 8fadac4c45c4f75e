# The daemon's pieces run in this executable; whole processes of the daemon, the installed
# program and its test-only build on a scaled clock, are started by the tests.
set(AREA_LIBS tarnwell_daemon)
add_executable(tarnwell_scaled ${CMAKE_CURRENT_LIST_DIR}/scaled_daemon/scaled_main.cpp
                               ${CMAKE_CURRENT_LIST_DIR}/scaled_daemon/sleep_record.cpp
                               ${CMAKE_CURRENT_LIST_DIR}/../support/scaled_clock.cpp)
target_include_directories(tarnwell_scaled PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(tarnwell_scaled PRIVATE tarnwell_daemon)
cmake_language(DEFER CALL add_dependencies test_daemon tarnwell tarnwell_scaled)
cmake_language(DEFER CALL target_compile_definitions test_daemon PRIVATE
               DAEMON_PATH="$<TARGET_FILE:tarnwell>"
               SCALED_DAEMON_PATH="$<TARGET_FILE:tarnwell_scaled>")
# The table of error reports also runs the control tool and the recycle-bin service.
cmake_language(DEFER CALL add_dependencies test_daemon tarnwell_control recycled)
cmake_language(DEFER CALL target_compile_definitions test_daemon PRIVATE
               CONTROL_TOOL_PATH="$<TARGET_FILE:tarnwell_control>"
               RECYCLED_PATH="$<TARGET_FILE:recycled>")
# The idle daemon is watched for seconds of real time.
tarnwell_label_slow(daemon Rows/ErrorRows.NameTheirCause/IdleControlSocket)
