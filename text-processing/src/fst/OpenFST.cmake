# Debian's OpenFST (libfst-dev) ships no CMake or pkg-config files. Its headers need C++17
# (C++20 dropped std::allocator members they use), so only C++17 targets may link this.
include_guard(GLOBAL)

if(NOT TARGET OpenFST::fst)
  find_path(OPENFST_INCLUDE_DIR fst/fstlib.h REQUIRED)
  find_library(OPENFST_LIBRARY fst REQUIRED)
  add_library(OpenFST::fst INTERFACE IMPORTED GLOBAL)
  # SYSTEM: the library's own headers warn under -Wall -Wextra.
  set_target_properties(OpenFST::fst PROPERTIES
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${OPENFST_INCLUDE_DIR}
    INTERFACE_INCLUDE_DIRECTORIES ${OPENFST_INCLUDE_DIR}
    INTERFACE_LINK_LIBRARIES "${OPENFST_LIBRARY};${CMAKE_DL_LIBS};Threads::Threads")
  find_package(Threads REQUIRED)
endif()
