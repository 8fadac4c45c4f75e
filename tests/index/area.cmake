# The index refers to the daemon's process-wide path rules and names.
set(AREA_LIBS "$<LINK_LIBRARY:WHOLE_ARCHIVE,tarnwell_daemon_state>")
