include_guard(GLOBAL)

# OpenBLAS built without threads of its own (Debian's libopenblas0-serial), as the target
# openblas_serial. The threaded builds start their workers when the library loads, which a
# process that may not create threads (RLIMIT_NPROC) does not survive, and they would compete
# with the OpenMP team the Core ML runtime and oneDNN share. Debian installs every variant
# under the same soname, so executables linking it get the serial folder on their build run path (CMake adds it, as for
# any library outside the system folders); installed ones set OPENBLAS_SERIAL_DIR as theirs.
if(NOT TARGET openblas_serial)
  set(_serial_dir /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/openblas-serial)
  find_library(OPENBLAS_SERIAL_LIBRARY openblas PATHS ${_serial_dir} NO_DEFAULT_PATH)
  find_path(OPENBLAS_SERIAL_INCLUDE_DIR cblas.h
    PATHS /usr/include/${CMAKE_LIBRARY_ARCHITECTURE}/openblas-serial NO_DEFAULT_PATH)
  if(NOT OPENBLAS_SERIAL_LIBRARY OR NOT OPENBLAS_SERIAL_INCLUDE_DIR)
    message(FATAL_ERROR "The serial OpenBLAS is missing: apt-get install libopenblas-serial-dev")
  endif()
  add_library(openblas_serial INTERFACE IMPORTED GLOBAL)
  set_target_properties(openblas_serial PROPERTIES
    INTERFACE_LINK_LIBRARIES ${OPENBLAS_SERIAL_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${OPENBLAS_SERIAL_INCLUDE_DIR})
  set(OPENBLAS_SERIAL_DIR ${_serial_dir} CACHE INTERNAL "")
endif()
