# The sync task uses the daemon's process-wide objects.
set(AREA_LIBS "$<LINK_LIBRARY:WHOLE_ARCHIVE,tarnwell_daemon_state>")
