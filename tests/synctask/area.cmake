# The sync task uses the daemon's process-wide objects, among them the transfer queue whose
# monitor thread polls through the clock seam; they live in this executable of their own so
# that the queue's tests keep the seam to themselves.
set(AREA_LIBS "$<LINK_LIBRARY:WHOLE_ARCHIVE,tarnwell_daemon_state>")
