# SPDX-FileCopyrightText: 2026 qvfilters developers
# SPDX-License-Identifier: Apache-2.0
# PAPPL 1.3.1 from Debian's source package, with the project's patches (printer_app/pappl/),
# built as a static library for the Printer Application. Debian's libpappl1 carries faults
# that crash or stall a server under load; the patches mend them where they lie. The
# tarball is fetched by scripts/setup.sh; nothing of PAPPL's source is kept in this tree.
# Defines the target qv_pappl (headers, library and what PAPPL itself links), or nothing
# when the tarball is missing.
include(ExternalProject)

set(QV_PAPPL_TARBALL "/var/cache/qvfilters/pappl_1.3.1.orig.tar.gz" CACHE FILEPATH
    "PAPPL 1.3.1's source tarball from Debian's source package (scripts/setup.sh fetches it)")
set(QV_PAPPL_SHA256 890fd12aca8e2b2a45d5a89ba5fc74b9ad8d3eeef39d31c6bbf9c563c311223a)
if(NOT EXISTS ${QV_PAPPL_TARBALL})
  message(STATUS "PAPPL's source (${QV_PAPPL_TARBALL}) not found: run scripts/setup.sh; "
                 "qvlaser-printer-app is not built")
  return()
endif()

# What PAPPL links, as its configure script finds it with these options.
pkg_check_modules(PAPPL_DEPS REQUIRED IMPORTED_TARGET
                  avahi-client gnutls libjpeg libpng zlib libusb-1.0)
find_library(QV_PAM_LIBRARY pam REQUIRED)
find_package(Threads REQUIRED)

# The patches, in name order. The source is unpacked afresh and patched whenever the
# tarball or a patch changes, so a changed patch never meets a tree patched by its old self.
file(GLOB _qv_pappl_patches CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/printer_app/pappl/*.patch)
list(SORT _qv_pappl_patches)

# PAPPL is compiled with the project's compiler, build type flags and sanitizers, so that a
# sanitizer build sees faults inside it too.
string(TOUPPER "${CMAKE_BUILD_TYPE}" _qv_build_type)
set(_qv_pappl_cflags "${CMAKE_C_FLAGS} ${CMAKE_C_FLAGS_${_qv_build_type}} -fPIC")
if(QV_SANITIZE)
  string(APPEND _qv_pappl_cflags " -fsanitize=address,undefined -fno-omit-frame-pointer")
elseif(QV_TSAN)
  string(APPEND _qv_pappl_cflags " -fsanitize=thread -fno-omit-frame-pointer")
endif()

set(_qv_pappl_dir ${CMAKE_BINARY_DIR}/pappl)
ExternalProject_Add(qv_pappl_build
  PREFIX ${_qv_pappl_dir}
  SOURCE_DIR ${_qv_pappl_dir}/source
  STAMP_DIR ${_qv_pappl_dir}/stamp
  TMP_DIR ${_qv_pappl_dir}/tmp
  BUILD_IN_SOURCE ON
  DOWNLOAD_COMMAND ""
  PATCH_COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/pappl_source.sh ${QV_PAPPL_TARBALL} ${QV_PAPPL_SHA256}
                <SOURCE_DIR> ${_qv_pappl_patches}
  CONFIGURE_COMMAND ${CMAKE_COMMAND} -E env CC=${CMAKE_C_COMPILER} "CFLAGS=${_qv_pappl_cflags}"
                    "LDFLAGS=${CMAKE_EXE_LINKER_FLAGS}" OPTIM=
                    ./configure --disable-shared --enable-static --with-tls=gnutls --with-dnssd=avahi
                    --enable-libpam --enable-libusb
  BUILD_COMMAND $(MAKE) -C pappl libpappl.a
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${_qv_pappl_dir}/source/pappl/libpappl.a
  LOG_CONFIGURE ON LOG_BUILD ON LOG_PATCH ON LOG_OUTPUT_ON_FAILURE ON)
ExternalProject_Add_StepDependencies(qv_pappl_build patch ${QV_PAPPL_TARBALL} ${_qv_pappl_patches}
                                     ${CMAKE_CURRENT_LIST_DIR}/pappl_source.sh)

add_library(qv_pappl STATIC IMPORTED GLOBAL)
file(MAKE_DIRECTORY ${_qv_pappl_dir}/source)
set_target_properties(qv_pappl PROPERTIES
  IMPORTED_LOCATION ${_qv_pappl_dir}/source/pappl/libpappl.a
  INTERFACE_INCLUDE_DIRECTORIES ${_qv_pappl_dir}/source)
target_link_libraries(qv_pappl INTERFACE PkgConfig::PAPPL_DEPS ${QV_PAM_LIBRARY} ${CUPS_LIBRARY}
                      Threads::Threads ${CMAKE_DL_LIBS} m)
add_dependencies(qv_pappl qv_pappl_build)
