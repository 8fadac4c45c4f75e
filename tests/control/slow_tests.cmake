# Read by ctest after the discovered tests of test_control (which exist once it is built).
cmake_policy(PUSH)
cmake_policy(SET CMP0064 NEW)
foreach(slow_test DaemonStatus.SilentDaemonIsGivenUpStoppedAndFilesAnswer)
  if(TEST ${slow_test})
    set_tests_properties(${slow_test} PROPERTIES LABELS slow)
  endif()
endforeach()
cmake_policy(POP)
