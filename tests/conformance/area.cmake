#The conformance suite runs each side in turn; the Google Drive side needs its fake.
set(AREA_PROPERTIES TIMEOUT 300)
