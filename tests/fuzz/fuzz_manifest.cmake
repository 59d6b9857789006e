updater_fuzz(fuzz_manifest SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_manifest.cpp LINK updater_engine)
