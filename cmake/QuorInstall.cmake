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

# An install over an installation that runs: every program, library and
# message file is written beside its destination and renamed into place
# (cmake/QuorInstallFile.cmake), so a launcher, qvxr or plug-in running from
# it keeps the files it has mapped whole, and one started meanwhile finds a
# whole file, old or new.  They take the new version when they start again.
install(SCRIPT ${CMAKE_SOURCE_DIR}/cmake/QuorInstallFile.cmake)
set(_quor_exec_mode "OWNER_READ;OWNER_WRITE;OWNER_EXECUTE;GROUP_READ;GROUP_EXECUTE;WORLD_READ;WORLD_EXECUTE")
set(_quor_data_mode "OWNER_READ;OWNER_WRITE;GROUP_READ;WORLD_READ")
set(_quor_install_code "set(QUOR_STRIP \"${CMAKE_STRIP}\")\n")
foreach(_target IN LISTS QUOR_INSTALL_PROGRAMS)
  string(APPEND _quor_install_code
         "quor_install_file(\"$<TARGET_FILE:${_target}>\" bin \"${_quor_exec_mode}\" \"${CMAKE_INSTALL_RPATH}\")\n")
endforeach()
foreach(_target IN LISTS QUOR_INSTALL_LIBRARIES)
  string(APPEND _quor_install_code
         "quor_install_file(\"$<TARGET_FILE:${_target}>\" lib \"${_quor_exec_mode}\" \"${CMAKE_INSTALL_RPATH}\")\n")
endforeach()
# The message bundle: its compiled files, as the build left them.
string(APPEND _quor_install_code "
  set(_bundle \"${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/voklres_dat\")
  file(GLOB_RECURSE _files RELATIVE \"\${_bundle}\" \"\${_bundle}/*.res\")
  foreach(_file IN LISTS _files)
    get_filename_component(_sub \"\${_file}\" DIRECTORY)
    quor_install_file(\"\${_bundle}/\${_file}\" \"lib/voklres_dat/\${_sub}\" \"${_quor_data_mode}\")
  endforeach()
")
install(CODE "${_quor_install_code}")

set(_quor_share share/quorvane)
# The example home and the service files, which their user may edit where
# they are installed: one edited since the last install is kept, the new
# version written beside it (quor_install_kept).  The systemd unit and the
# logrotate recipe name the installation as /opt/quorvane; the copies
# installed name the prefix they were installed to.
install(CODE "
  get_filename_component(_prefix \"\${CMAKE_INSTALL_PREFIX}\" ABSOLUTE)
  set(_share \"\$ENV{DESTDIR}\${_prefix}/${_quor_share}\")
  set(_record \"\${_share}/.installed-files.sha256\")
  file(GLOB_RECURSE _files RELATIVE \"${CMAKE_SOURCE_DIR}/examples\" \"${CMAKE_SOURCE_DIR}/examples/*\")
  list(SORT _files)
  foreach(_file IN LISTS _files)
    if(NOT _file MATCHES \"^(demo[.]sh|service/.*|CMakeLists[.]txt|.*[.]kvb|.*[.]zpf)$\")
      quor_install_kept(\"${CMAKE_SOURCE_DIR}/examples/\${_file}\" \"\${_share}/examples/\${_file}\" \"\${_record}\")
      list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${_share}/examples/\${_file}\")
    endif()
  endforeach()
  foreach(_name quorvane.service quorvane.logrotate)
    file(READ \"${CMAKE_SOURCE_DIR}/examples/service/\${_name}\" _text)
    string(REPLACE \"/opt/quorvane\" \"\${_prefix}\" _text \"\${_text}\")
    file(MAKE_DIRECTORY \"\${_share}/service\")
    set(_made \"\${_share}/service/.quor-text-\${_name}\")
    file(WRITE \"\${_made}\" \"\${_text}\")
    quor_install_kept(\"\${_made}\" \"\${_share}/service/\${_name}\" \"\${_record}\")
    file(REMOVE \"\${_made}\")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${_share}/service/\${_name}\")
  endforeach()
  quor_install_kept_record(\"\${_record}\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${_record}\")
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
  get_filename_component(_prefix \"\${CMAKE_INSTALL_PREFIX}\" ABSOLUTE)
  quor_install_link(\"\${_prefix}/lib/libresolvo.so\" \"\${_home}/function_libs/libresolvo.so\")
")
