# Every test here binds or reaches the host-wide abstract name of the recycle-bin service.
set(AREA_PROPERTIES RESOURCE_LOCK recycle_bin)
# The tests start the real service program; build it with them.
if(TARGET recycled)
  cmake_language(DEFER CALL add_dependencies test_recycle recycled)
endif()
