# Install folders: GNUInstallDirs, with the libraries in the multiarch folder
# (lib/x86_64-linux-gnu on 64-bit x86) where the compiler has one, as Debian
# keeps them; the Debian package and `cmake --install --prefix DIR` alike.
# -DCMAKE_INSTALL_LIBDIR=... chooses another.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_LIBRARY_ARCHITECTURE AND NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR})
  set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH "Object code libraries (LIBDIR)")
endif()
include(GNUInstallDirs)
