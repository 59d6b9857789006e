updater_fuzz(fuzz_uei_reply SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_uei_reply.cpp SECONDS 10 LINK corvane)
