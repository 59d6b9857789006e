# Under ThreadSanitizer every program of the tree carries tests/tsan.supp as its default
# suppressions: a suite run by hand, a program a test starts (the simulator, the link
# server, the probe) and one started from a shell all read the same list from one file,
# with no environment to set. Included last, when every target exists.
set(supp ${CMAKE_SOURCE_DIR}/tests/tsan.supp)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${supp})
file(READ ${supp} suppressions)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/tsan/tsan_suppressions.cpp @ONLY CONTENT
"// Made by cmake/TsanSuppressions.cmake from tests/tsan.supp; edit that file.
extern \"C\" const char* __tsan_default_suppressions();
extern \"C\" const char* __tsan_default_suppressions() {
    return R\"supp(@suppressions@)supp\";
}
")
add_library(tsan_suppressions OBJECT ${CMAKE_BINARY_DIR}/tsan/tsan_suppressions.cpp)

# Every executable target below dir.
function(updater_tsan_programs dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_link_libraries(${target} PRIVATE tsan_suppressions)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    updater_tsan_programs(${sub})
  endforeach()
endfunction()
updater_tsan_programs(${CMAKE_SOURCE_DIR})
