# The conformance suite runs each side in turn; the cloud sides need their fakes.
set(AREA_PROPERTIES TIMEOUT 300)
