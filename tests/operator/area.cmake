# The application as an operator sets it up: installed with `cmake --install` from this build
# tree into a temporary application folder, configured with the repository's examples, served
# by lighttpd and started with tarnwell_control; and the README's copies of those examples.
cmake_language(DEFER CALL add_dependencies test_operator tarnwell tarnwell_cgi tarnwell_control
               recycled)
cmake_language(DEFER CALL target_compile_definitions test_operator PRIVATE
               CMAKE_COMMAND_PATH="${CMAKE_COMMAND}" BUILD_DIR="${CMAKE_BINARY_DIR}")
# A daemon of the installed program waits the real settle time and signs in for real.
tarnwell_label_slow(operator Install.SignInThroughTheWebServerAndSyncWithTheStartedDaemons)
