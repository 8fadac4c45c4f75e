# The tests start a stand-in daemon through the real start-stop-daemon and run the control
# tool; build both with them.
add_executable(tarnwell_test_daemon ${CMAKE_CURRENT_LIST_DIR}/test_daemon/test_daemon.cpp)
target_link_libraries(tarnwell_test_daemon PRIVATE tarnwell_lib)
cmake_language(DEFER CALL add_dependencies test_control tarnwell_test_daemon)
cmake_language(DEFER CALL target_compile_definitions test_control PRIVATE
               TEST_DAEMON_PATH="$<TARGET_FILE:tarnwell_test_daemon>")
# A program that records how it was run, for the scripts the system runs by path.
add_executable(tarnwell_test_argv ${CMAKE_CURRENT_LIST_DIR}/test_argv/test_argv.cpp)
cmake_language(DEFER CALL add_dependencies test_control tarnwell_test_argv)
cmake_language(DEFER CALL target_compile_definitions test_control PRIVATE
               TEST_ARGV_PATH="$<TARGET_FILE:tarnwell_test_argv>")
if(TARGET tarnwell_control)
  cmake_language(DEFER CALL add_dependencies test_control tarnwell_control)
  cmake_language(DEFER CALL target_compile_definitions test_control PRIVATE
                 CONTROL_TOOL_PATH="$<TARGET_FILE:tarnwell_control>")
endif()
# Waiting out the status budget of a silent daemon, or the bound of blocked start-stop-daemon
# runs on a scaled clock, takes seconds.
tarnwell_label_slow(control DaemonStatus.SilentDaemonIsGivenUpStoppedAndFilesAnswer
                    PidFiles.StartAllAndStopAllGoPastAUserWhosePidFileBlocks
                    Import.AFifoAtTheOlderPidFileDoesNotHoldTheStopUp)
