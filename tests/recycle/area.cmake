# Every test here binds or reaches the host-wide abstract name of the recycle-bin service.
set(AREA_PROPERTIES RESOURCE_LOCK recycle_bin)
