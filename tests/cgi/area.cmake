# The commands are called in-process from the program's own library, and the program itself
# is served by a test web server.
# The C++ runtime comes first: GoogleTest's archive refers to string members that the
# runtime exports, and found first in the shared library's index code instead, they would
# pull in that code and the daemon's process-wide objects it refers to.
set(AREA_LIBS stdc++ tarnwell_cgi_core)
if(TARGET tarnwell_cgi)
  cmake_language(DEFER CALL add_dependencies test_cgi tarnwell_cgi)
  cmake_language(DEFER CALL target_compile_definitions test_cgi PRIVATE
                 "CGI_PROGRAM=\"$<TARGET_FILE:tarnwell_cgi>\"")
endif()
# The sign-in and connection tests run the control tests' stand-in daemon; the cross-user
# tests share the control tests' two users.
list(APPEND AREA_SOURCES ${CMAKE_CURRENT_LIST_DIR}/../control/control_fixture.cpp
     ${CMAKE_CURRENT_LIST_DIR}/../control/cross_user_fixture.cpp)
cmake_language(DEFER CALL add_dependencies test_cgi tarnwell_test_daemon)
cmake_language(DEFER CALL target_compile_definitions test_cgi PRIVATE
               TEST_DAEMON_PATH="$<TARGET_FILE:tarnwell_test_daemon>")
# The older Yandex application's clean-up script is stood in for by the control tests'
# program that records how it was run.
cmake_language(DEFER CALL add_dependencies test_cgi tarnwell_test_argv)
cmake_language(DEFER CALL target_compile_definitions test_cgi PRIVATE
               TEST_ARGV_PATH="$<TARGET_FILE:tarnwell_test_argv>")
# The whole life of a connection runs the real daemon.
if(TARGET tarnwell)
  cmake_language(DEFER CALL add_dependencies test_cgi tarnwell)
  cmake_language(DEFER CALL target_compile_definitions test_cgi PRIVATE
                 REAL_DAEMON_PATH="$<TARGET_FILE:tarnwell>")
endif()
# Waiting for a real daemon to sync takes seconds, and so does each walk of every act for one
# placement of the cross-user link (the placements of cross_user_fixture.h).
set(CROSS_USER_WALKS "")
foreach(placement SettingsFolder ConnectionsFolder ConnectionFolder TasksFolder TaskFile PidFile)
  foreach(state VictimRunning VictimStopped)
    list(APPEND CROSS_USER_WALKS
         LinkToTheVictim/CrossUserActs.TouchAndShowNothingOfTheVictim/${placement}${state})
  endforeach()
endforeach()
tarnwell_label_slow(cgi EndToEnd.ASignInBecomesASyncingConnectionThatTheCommandsRun
                    LumoraEndToEnd.ASignInBecomesASyncingConnectionThatMovesToAnotherDevice
                    ImportCommand.AnOlderSetupBecomesASyncingConnectionInOneRequest
                    ${CROSS_USER_WALKS})
# A sign-in through a Navix id starts the user's device-address manager from the application
# folder.
if(TARGET navix_manager)
  cmake_language(DEFER CALL add_dependencies test_cgi navix_manager)
  cmake_language(DEFER CALL target_compile_definitions test_cgi PRIVATE
                 NAVIX_MANAGER_PATH="$<TARGET_FILE:navix_manager>")
endif()
