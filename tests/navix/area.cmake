# The device-address manager's library, apart from its main function. The C++ runtime comes
# first, as for the web API's tests: GoogleTest's archive refers to string members that the
# runtime exports, and found first in the shared library's index code instead they would pull
# in the sync engine and the daemon's process-wide objects it refers to.
set(AREA_LIBS stdc++ tarnwell_navix)
# The race of two right answers waits seconds for the slower device.
tarnwell_label_slow(navix ConnectTest.TheFirstCorrectAnswerWinsAndTheSearchWaitsForTheRest)
# Whole manager processes: the installed program and its test-only build on a scaled clock.
add_executable(navix_manager_scaled ${CMAKE_CURRENT_LIST_DIR}/scaled_manager/scaled_main.cpp
                                    ${CMAKE_CURRENT_LIST_DIR}/../support/scaled_clock.cpp)
target_include_directories(navix_manager_scaled PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(navix_manager_scaled PRIVATE tarnwell_navix)
cmake_language(DEFER CALL add_dependencies test_navix navix_manager navix_manager_scaled)
cmake_language(DEFER CALL target_compile_definitions test_navix PRIVATE
               NAVIX_MANAGER_PATH="$<TARGET_FILE:navix_manager>"
               SCALED_NAVIX_MANAGER_PATH="$<TARGET_FILE:navix_manager_scaled>")
# The real tunnel program in the stand-in's place: a tunnel that fails under the manager.
cmake_language(DEFER CALL add_dependencies test_navix velmira_rtc)
cmake_language(DEFER CALL target_compile_definitions test_navix PRIVATE
               VELMIRA_RTC_PATH="$<TARGET_FILE:velmira_rtc>")
