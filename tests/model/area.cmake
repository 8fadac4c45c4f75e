# The model of the engine is shared with its long-running benchmark: an object library of the
# model and of the test driver factory (which must come as an object file of the program).
if(NOT TARGET tarnwell_engine_model)
  file(GLOB MODEL_CORE_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/model/core/*.cpp)
  add_library(tarnwell_engine_model OBJECT ${MODEL_CORE_SOURCES}
                                           ${CMAKE_CURRENT_SOURCE_DIR}/synctask/remote_side.cpp)
  target_include_directories(tarnwell_engine_model PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/model/core)
  target_link_libraries(tarnwell_engine_model PUBLIC tarnwell_testsupport
                        "$<LINK_LIBRARY:WHOLE_ARCHIVE,tarnwell_daemon_state>")
endif()
set(AREA_LIBS tarnwell_engine_model)
# One model run at a time: each drives a whole engine with its threads against the clock.
set(AREA_PROPERTIES LABELS slow RESOURCE_LOCK engine_model)
