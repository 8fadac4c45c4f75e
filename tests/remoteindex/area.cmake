# The remote indexer runs inside a prepared sync task: these tests share the sync task's
# fixture and its driver factory (object files of the executable, so that the factory is
# found before the library's own), and the daemon's process-wide objects.
if(NOT TARGET remoteindex_engine_fixture)
  add_library(remoteindex_engine_fixture OBJECT
              ${CMAKE_CURRENT_LIST_DIR}/../synctask/engine_fixture.cpp
              ${CMAKE_CURRENT_LIST_DIR}/../synctask/remote_side.cpp)
  target_include_directories(remoteindex_engine_fixture PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../synctask)
  target_link_libraries(remoteindex_engine_fixture PUBLIC tarnwell_testsupport)
endif()
set(AREA_LIBS "$<LINK_LIBRARY:WHOLE_ARCHIVE,tarnwell_daemon_state>" remoteindex_engine_fixture)
