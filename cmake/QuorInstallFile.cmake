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

# quor_install_kept(SOURCE DEST RECORD)
# Installs SOURCE as DEST (a full path), a file of the example home or the
# service files that its user may have edited where it is installed.  RECORD
# (a full path) lists what the last install put in each such file, by its
# SHA-256: a file still as the last install left it takes the new version;
# one edited since (or one that no install recorded, from a version that
# kept no record) is kept as it is, and the new version is written beside it
# as DEST.new.  Either is made whole beside its place and renamed into it.
function(quor_install_kept source dest record)
  file(SHA256 "${source}" _new)
  get_filename_component(_base "${record}" DIRECTORY)
  file(RELATIVE_PATH _key "${_base}" "${dest}")
  set_property(GLOBAL APPEND PROPERTY QUOR_KEPT_RECORD "${_new}  ${_key}")
  set(_put "${dest}")
  if(EXISTS "${dest}" AND NOT IS_DIRECTORY "${dest}")
    file(SHA256 "${dest}" _old)
    if(_old STREQUAL _new)
      message(STATUS "Up-to-date: ${dest}")
      return()
    endif()
    set(_last "")
    if(EXISTS "${record}")
      file(STRINGS "${record}" _lines)
      foreach(_line IN LISTS _lines)
        string(SUBSTRING "${_line}" 66 -1 _path)
        if(_path STREQUAL _key)
          string(SUBSTRING "${_line}" 0 64 _last)
        endif()
      endforeach()
    endif()
    if(NOT _old STREQUAL _last)
      set(_put "${dest}.new")
      message(STATUS "Kept as edited: ${dest} (the new version: ${_put})")
    endif()
  endif()
  if(_put STREQUAL dest)
    message(STATUS "Installing: ${dest}")
  endif()
  _quor_put_whole("${source}" "${_put}")
endfunction()

# quor_install_kept_record(RECORD)
# Writes RECORD whole: what this install put in the files of
# quor_install_kept.
function(quor_install_kept_record record)
  get_property(_lines GLOBAL PROPERTY QUOR_KEPT_RECORD)
  string(REPLACE ";" "\n" _text "${_lines}")
  get_filename_component(_dir "${record}" DIRECTORY)
  set(_text_file "${_dir}/.quor-record-text")
  file(WRITE "${_text_file}" "${_text}\n")
  _quor_put_whole("${_text_file}" "${record}")
  file(REMOVE "${_text_file}")
endfunction()

# Copies SOURCE whole beside DEST and renames the copy into place (mode
# rw-r--r--).
function(_quor_put_whole source dest)
  get_filename_component(_dir "${dest}" DIRECTORY)
  get_filename_component(_name "${dest}" NAME)
  file(MAKE_DIRECTORY "${_dir}")
  set(_stage "${_dir}/.quor-install-${_name}")
  file(REMOVE_RECURSE "${_stage}")
  file(MAKE_DIRECTORY "${_stage}")
  file(COPY_FILE "${source}" "${_stage}/${_name}")
  file(CHMOD "${_stage}/${_name}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  _quor_rename_into_place("${_stage}/${_name}" "${dest}" "${_stage}")
endfunction()

# Renames NEW over DEST, then removes LEFT (what the attempt made beside it);
# an install that cannot put a file in place stops, the old file kept.  The
# new file is on disk before the rename, and the rename before the install
# goes on: a machine that stops meanwhile keeps the old file or the new one,
# whole.
function(_quor_rename_into_place new dest left)
  get_filename_component(_dir "${dest}" DIRECTORY)
  # A link has no data of its own to write, and sync would follow it to its
  # target, which an install staged under DESTDIR does not have: the write
  # of its directory below takes the link with its name.
  set(_rc 0)
  if(NOT IS_SYMLINK "${new}")
    execute_process(COMMAND sync "${new}" RESULT_VARIABLE _rc)
  endif()
  if(_rc EQUAL 0)
    file(RENAME "${new}" "${dest}" RESULT _rc)
  endif()
  file(REMOVE_RECURSE "${left}")
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "${dest} could not be put in place: ${_rc}")
  endif()
  execute_process(COMMAND sync "${_dir}" RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "${dest} is in place, but its directory could not be written to disk: ${_rc}")
  endif()
endfunction()
