updater_fuzz(fuzz_discovery_reply SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_discovery_reply.cpp SECONDS 10 LINK corvane_unix)
