# Install-time helpers of cmake/QuorInstall.cmake: each file is written under
# a name of its own beside its destination and renamed into place.
#
# A launcher, qvxr or plug-in that runs from an installation has its programs,
# libraries and message bundle mapped.  Writing a new version over the old one
# where it stands would change what they have mapped under them, and even a
# copy made after removing the old name would let a program started meanwhile
# find the name missing or its file half written.  A rename leaves those
# running with the old file whole until they end; whoever opens the name
# afterwards gets the new file whole.

# quor_install_file(SOURCE DESTINATION_DIR MODE [ORIGIN_RPATH])
# Installs SOURCE as DESTINATION_DIR/<its name> (DESTINATION_DIR relative to
# the prefix; DESTDIR is honoured) with MODE, a list of file(COPY) permission
# words.  ORIGIN_RPATH: the library path that an ELF file's build path is
# replaced by.  As cmake's own install, a file whose time stamp and size are
# those of the source is left alone ("Up-to-date").
function(quor_install_file source destination mode)
  get_filename_component(_name "${source}" NAME)
  set(_dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${destination}")
  set(_dest "${_dir}/${_name}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_dest}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)

  if(EXISTS "${_dest}" AND NOT IS_SYMLINK "${_dest}" AND NOT IS_DIRECTORY "${_dest}")
    # The same time stamp to the second (the copy keeps no more of it), the
    # same size and, for a program or library, the library path it is given.
    file(TIMESTAMP "${source}" _source_time "%s" UTC)
    file(TIMESTAMP "${_dest}" _dest_time "%s" UTC)
    file(SIZE "${source}" _source_size)
    file(SIZE "${_dest}" _dest_size)
    set(_current FALSE)
    if(_source_time EQUAL _dest_time AND _source_size EQUAL _dest_size)
      set(_current TRUE)
    endif()
    if(ARGC GREATER 3)
      file(READ_ELF "${source}" RPATH _rpath RUNPATH _runpath)
      set(_want "")
      if(NOT "${_rpath}${_runpath}" STREQUAL "")
        set(_want "${ARGV3}")
      endif()
      file(READ_ELF "${_dest}" RPATH _rpath RUNPATH _runpath)
      if(NOT "${_rpath}${_runpath}" STREQUAL "${_want}")
        set(_current FALSE)
      endif()
    endif()
    if(_current AND NOT CMAKE_INSTALL_DO_STRIP)
      message(STATUS "Up-to-date: ${_dest}")
      return()
    endif()
  endif()

  # The new file is made whole in a directory of its own beside the
  # destination (on its file system, so that the rename cannot cross one):
  # copied with the source's time stamp, given its library path, stripped.
  message(STATUS "Installing: ${_dest}")
  set(_stage "${_dir}/.quor-install-${_name}")
  file(REMOVE_RECURSE "${_stage}")
  file(MAKE_DIRECTORY "${_stage}")
  file(COPY "${source}" DESTINATION "${_stage}" FILE_PERMISSIONS ${mode})
  set(_new "${_stage}/${_name}")
  if(ARGC GREATER 3)
    file(READ_ELF "${_new}" RPATH _rpath RUNPATH _runpath)
    if(NOT "${_rpath}${_runpath}" STREQUAL "")
      file(RPATH_SET FILE "${_new}" NEW_RPATH "${ARGV3}")
    endif()
    if(CMAKE_INSTALL_DO_STRIP AND QUOR_STRIP)
      execute_process(COMMAND "${QUOR_STRIP}" "${_new}" RESULT_VARIABLE _rc)
      if(NOT _rc EQUAL 0)
        file(REMOVE_RECURSE "${_stage}")
        message(FATAL_ERROR "${QUOR_STRIP} could not strip ${_new} (${_rc})")
      endif()
    endif()
  endif()
  _quor_rename_into_place("${_new}" "${_dest}" "${_stage}")
endfunction()

# quor_install_link(TARGET LINK)
# Makes LINK (a full path) a symbolic link to TARGET by a link made beside it
# and renamed over it: a map that calls the library while the install runs
# finds either link, never none.
function(quor_install_link target link)
  get_filename_component(_dir "${link}" DIRECTORY)
  get_filename_component(_name "${link}" NAME)
  set(_new "${_dir}/.quor-install-${_name}")
  file(REMOVE "${_new}")
  file(CREATE_LINK "${target}" "${_new}" SYMBOLIC)
  _quor_rename_into_place("${_new}" "${link}" "${_new}")
endfunction()

# Renames NEW over DEST, then removes LEFT (what the attempt made beside it);
# an install that cannot put a file in place stops, the old file kept.
function(_quor_rename_into_place new dest left)
  file(RENAME "${new}" "${dest}" RESULT _rc)
  file(REMOVE_RECURSE "${left}")
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "${dest} could not be put in place: ${_rc}")
  endif()
endfunction()
