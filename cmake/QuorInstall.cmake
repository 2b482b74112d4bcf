# What `cmake --install <build> --prefix DIR` (and `./run install DIR`) puts
# under DIR: the programs in bin/, the libraries, plug-ins and platform layers
# in lib/ with the message bundle beside libvoklicu, and an example home in
# share/quorvane/examples that is ready to copy (its system file and maps
# compiled, the function library resolvo in its function_libs/), with the
# systemd unit and the logrotate recipe in share/quorvane/service.
#
# Installed programs and libraries find each other through $ORIGIN/../lib
# (CMAKE_INSTALL_RPATH): no path of the build tree stays in them, and the
# tree works wherever it is put.

set(QUOR_INSTALL_PROGRAMS launcher qvxr quorctl zpfwrite mapc zyrver quorshmview)
set(QUOR_INSTALL_LIBRARIES
    # the map-run code as a library, the Oracle object adapter, the plug-ins
    quormapr quoradp10g codexa q7gzip resolvo
    # our platform layers
    voklpi voklicu vorncore quorrmgr quoradpt quorresname q7file quoroci voklxmlparser pz4xml trq4k)

install(TARGETS ${QUOR_INSTALL_PROGRAMS} RUNTIME DESTINATION bin)
install(TARGETS ${QUOR_INSTALL_LIBRARIES} LIBRARY DESTINATION lib)
install(DIRECTORY ${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/voklres_dat DESTINATION lib)

set(_quor_share share/quorvane)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/ DESTINATION ${_quor_share}/examples
        PATTERN demo.sh EXCLUDE
        PATTERN service EXCLUDE
        PATTERN CMakeLists.txt EXCLUDE
        PATTERN "*.kvb" EXCLUDE
        PATTERN "*.zpf" EXCLUDE)
# The systemd unit and the logrotate recipe name the installation as
# /opt/quorvane; the copies installed name the prefix they were installed to.
install(CODE "
  get_filename_component(_prefix \"\${CMAKE_INSTALL_PREFIX}\" ABSOLUTE)
  set(_service \"\$ENV{DESTDIR}\${_prefix}/${_quor_share}/service\")
  file(MAKE_DIRECTORY \"\${_service}\")
  foreach(_name quorvane.service quorvane.logrotate)
    file(READ \"${CMAKE_SOURCE_DIR}/examples/service/\${_name}\" _text)
    string(REPLACE \"/opt/quorvane\" \"\${_prefix}\" _text \"\${_text}\")
    message(STATUS \"Installing: \${_service}/\${_name}\")
    file(WRITE \"\${_service}/\${_name}\" \"\${_text}\")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${_service}/\${_name}\")
  endforeach()
")

# The example home's system file and maps, compiled by the tools just built,
# and its function library: a link to the installed libresolvo (an absolute
# one, so that a copy of the home keeps it).
install(CODE "
  set(_home \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${_quor_share}/examples\")
  execute_process(COMMAND $<TARGET_FILE:zpfwrite> \"\${_home}/systems/demo.desc\" \"\${_home}/systems/demo.zpf\"
                  RESULT_VARIABLE _rc OUTPUT_QUIET)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR \"zpfwrite could not write the example system file (\${_rc})\")
  endif()
  file(GLOB _maps \"\${_home}/maps/*.mps\")
  foreach(_map IN LISTS _maps)
    execute_process(COMMAND $<TARGET_FILE:mapc> \"\${_map}\" RESULT_VARIABLE _rc OUTPUT_QUIET)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR \"mapc could not compile \${_map} (\${_rc})\")
    endif()
  endforeach()
  file(MAKE_DIRECTORY \"\${_home}/function_libs\")
  file(REMOVE \"\${_home}/function_libs/libresolvo.so\")
  get_filename_component(_prefix \"\${CMAKE_INSTALL_PREFIX}\" ABSOLUTE)
  file(CREATE_LINK \"\${_prefix}/lib/libresolvo.so\" \"\${_home}/function_libs/libresolvo.so\" SYMBOLIC)
")
