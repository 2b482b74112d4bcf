# The one place that holds the system's version.  Every deliverable is
# stamped with it through quor_stamp(), which links the label object.
set(QUOR_VERSION_TEXT "1.0.0.0(1)_64bit")
set(QUOR_FULL_VERSION "1.0.0.0 build 1 64bit")

configure_file(${CMAKE_SOURCE_DIR}/include/quorver.h.in ${CMAKE_BINARY_DIR}/include/quorver.h @ONLY)

add_library(quorverlabel OBJECT ${CMAKE_SOURCE_DIR}/cmake/quorverlabel.c)
target_include_directories(quorverlabel PRIVATE ${CMAKE_BINARY_DIR}/include)
# Every deliverable carries its own copy of the label symbols; a process that
# loads several of them is meant to, so AddressSanitizer must not register
# these globals (it would report each second copy as an ODR violation).
target_compile_options(quorverlabel PRIVATE -fno-sanitize=address)

function(quor_stamp target)
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:quorverlabel>)
endfunction()
