# The indexer runs inside a prepared sync task, which uses the daemon's process-wide objects and
# the sync task tests' stand-in for the remote driver.
set(AREA_LIBS "$<LINK_LIBRARY:WHOLE_ARCHIVE,tarnwell_daemon_state>")
list(APPEND AREA_SOURCES ${CMAKE_CURRENT_LIST_DIR}/../synctask/remote_side.cpp)
# A whole documentation tree's archive extracted under the real watcher: seconds per case.
tarnwell_label_slow(localindex ExtractedTree.TargetsBeforeTheirLinks ExtractedTree.LinksBeforeTheirTargets)
