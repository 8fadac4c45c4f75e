# A sign-in to a Navix id goes through the user's running device-address manager, the
# installed program copied into the test's application folder.
cmake_language(DEFER CALL add_dependencies test_lumora navix_manager)
cmake_language(DEFER CALL target_compile_definitions test_lumora PRIVATE
               NAVIX_MANAGER_PATH="$<TARGET_FILE:navix_manager>")
