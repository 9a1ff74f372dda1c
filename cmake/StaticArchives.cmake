# Programs the user starts, linked with the static archives Debian installs beside the shared
# libraries.
#
# Before main, most of a program's start-up is the dynamic loader mapping, relocating and faulting
# in its shared libraries: some thirty for the host (libstdc++, protobuf, OpenSSL, mbedtls, SQLite,
# cairo with pixman, fontconfig, freetype and X11's client libraries behind it). A program marked
# with orvane_link_static_archives() links the archives of the libraries below instead, and
# libstdc++ and libgcc statically, so that it loads libc and libm alone (libcurl is loaded on first
# use: platform/http/curl_on_demand.cc). The other programs (tests, benchmarks, the simulated
# peers) link the shared libraries, which keeps their links short.
#
# An imported library has one location for every program that links it, but its link items can
# depend on the program. So each library below gets an empty archive as its location, and its link
# items name its archives for a program whose ORVANE_STATIC_LINK property is on and its shared
# library for any other. A library without an archive stays shared for every program.

# orvane_link_static_archives(PROGRAM): PROGRAM links the static archives (with ORVANE_STATIC_HOST).
function(orvane_link_static_archives program)
  if(ORVANE_STATIC_HOST)
    set_property(TARGET ${program} PROPERTY ORVANE_STATIC_LINK ON)
    target_link_options(${program} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()

# orvane_static_archives(TARGET LIBRARY [NEEDED ...]): the imported library TARGET links, into a
# program marked above, the archive of LIBRARY (lib<LIBRARY>.a) and those of the libraries it
# needs, in link order. A needed library without an archive is linked shared.
function(orvane_static_archives target library)
  find_library(archive NAMES lib${library}.a NO_CACHE)
  if(NOT archive)
    message(STATUS "No static archive for ${target}: every program links its shared library")
    return()
  endif()
  set(archives ${archive})
  foreach(needed IN LISTS ARGN)
    find_library(needed_archive NAMES lib${needed}.a NO_CACHE)
    if(needed_archive)
      list(APPEND archives ${needed_archive})
    else()
      list(APPEND archives -l${needed})
    endif()
    unset(needed_archive)
  endforeach()

  set(static "$<BOOL:$<TARGET_PROPERTY:ORVANE_STATIC_LINK>>")
  get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
  if(NOT links)
    set(links "")
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    # pkg-config's targets: the shared libraries are its link items.
    set(shared ${links})
    set(links "")
  else()
    # find_package's targets: the shared library is its location, for every configuration.
    get_target_property(configurations ${target} IMPORTED_CONFIGURATIONS)
    set(location_properties IMPORTED_LOCATION)
    foreach(configuration IN LISTS configurations)
      list(APPEND location_properties IMPORTED_LOCATION_${configuration})
    endforeach()
    set(shared "")
    foreach(property IN LISTS location_properties)
      get_target_property(location ${target} ${property})
      if(location)
        set(shared ${location})
        set_property(TARGET ${target} PROPERTY ${property} ${ORVANE_EMPTY_ARCHIVE})
      endif()
    endforeach()
  endif()
  # The archives come first, before the libraries they need in turn (PNG's zlib).
  set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES
               "$<${static}:${archives}>" "$<$<NOT:${static}>:${shared}>" ${links})
endfunction()

if(ORVANE_STATIC_HOST)
  set(ORVANE_EMPTY_ARCHIVE ${PROJECT_BINARY_DIR}/empty.a)
  if(NOT EXISTS ${ORVANE_EMPTY_ARCHIVE})
    file(WRITE ${ORVANE_EMPTY_ARCHIVE} "!<arch>\n")
  endif()
  # Imported target         archive     archives of what it needs
  orvane_static_archives(protobuf::libprotobuf protobuf z)
  orvane_static_archives(OpenSSL::Crypto       crypto)
  orvane_static_archives(MbedTLS::mbedx509     mbedx509)
  orvane_static_archives(MbedTLS::mbedcrypto   mbedcrypto)
  orvane_static_archives(SQLite::SQLite3       sqlite3)
  orvane_static_archives(PNG::PNG              png16)
  orvane_static_archives(ZLIB::ZLIB            z)
  orvane_static_archives(PkgConfig::LIBJPEG    jpeg)
  # cairo draws on image surfaces here: its X11 surfaces, and the X11 libraries they need, stay out.
  orvane_static_archives(PkgConfig::CAIRO      cairo pixman-1 fontconfig freetype expat png16
                         brotlidec brotlicommon z)
endif()
