# The Debian package (make package, through CPack's DEB generator).
#
# Layout: the daemon and its graph saver in /usr/lib/kavo-embedderd (the daemon
# runs the saver from its own directory), /usr/bin/kavo_embedderd a link to the
# daemon, and the ONNX Runtime library beside them. Both programs carry that
# directory as their RUNPATH, so the runtime's own default name
# (libonnxruntime.so) finds the packaged copy when ORT_DYLIB_PATH is unset and
# no library sits at the usual paths; a library installed there by hand still
# comes first. The systemd unit is deploy/'s, started from /usr/bin.

set(KAVO_PKG_NAME kavo-embedderd)
set(KAVO_PKG_LIBDIR lib/kavo-embedderd)
set(KAVO_PKG_DOCDIR share/doc/${KAVO_PKG_NAME})
set(KAVO_ORT_LIBRARY /usr/local/onnxruntime/lib/libonnxruntime.so.1 CACHE FILEPATH
    "ONNX Runtime library shipped in the Debian package")
set(KAVO_PKG_MAINTAINER "kavo_embedderd developers <kavo-embedderd@example.org>" CACHE STRING
    "Maintainer field of the Debian package")
set(_pkg ${CMAKE_BINARY_DIR}/package-files)

install(TARGETS kavo_embedderd kavo_embedderd_graph_saver RUNTIME DESTINATION ${KAVO_PKG_LIBDIR})
set_target_properties(kavo_embedderd kavo_embedderd_graph_saver PROPERTIES
  INSTALL_RPATH /usr/${KAVO_PKG_LIBDIR})
file(MAKE_DIRECTORY ${_pkg}/bin ${_pkg}/lib)
file(CREATE_LINK ../lib/kavo-embedderd/kavo_embedderd ${_pkg}/bin/kavo_embedderd SYMBOLIC)
install(FILES ${_pkg}/bin/kavo_embedderd DESTINATION bin)

if(EXISTS ${KAVO_ORT_LIBRARY})
  file(REAL_PATH ${KAVO_ORT_LIBRARY} _ort)
  install(FILES ${_ort} DESTINATION ${KAVO_PKG_LIBDIR} RENAME libonnxruntime.so.1)
  file(CREATE_LINK libonnxruntime.so.1 ${_pkg}/lib/libonnxruntime.so SYMBOLIC)
  install(FILES ${_pkg}/lib/libonnxruntime.so DESTINATION ${KAVO_PKG_LIBDIR})
else()
  # A package without the runtime would install a daemon that loads no model.
  install(CODE "message(FATAL_ERROR \"${KAVO_ORT_LIBRARY} is missing: run scripts/setup or set KAVO_ORT_LIBRARY\")")
endif()

# The unit as deploy/ has it, but for the packaged path of the daemon and with
# its manual page; its header says how to install it by hand, which the
# package has done.
file(READ ${CMAKE_SOURCE_DIR}/deploy/systemd/kavo_embedderd.service _unit)
string(REGEX REPLACE "^#[^\n]*(\n#[^\n]*)*\n\n" "# kavo_embedderd as a system service, installed by the ${KAVO_PKG_NAME} package.\n# Settings go in a drop-in: systemctl edit kavo_embedderd\n\n" _unit "${_unit}")
string(REPLACE "ExecStart=/usr/local/bin/kavo_embedderd\n" "ExecStart=/usr/bin/kavo_embedderd\n" _packaged_unit "${_unit}")
string(REPLACE "\n[Service]\n" "Documentation=man:kavo_embedderd(1)\n\n[Service]\n" _packaged_unit "${_packaged_unit}")
if(_packaged_unit STREQUAL _unit)
  message(FATAL_ERROR "deploy/systemd/kavo_embedderd.service: no ExecStart=/usr/local/bin/kavo_embedderd to point at /usr/bin")
endif()
file(WRITE ${_pkg}/kavo_embedderd.service "${_packaged_unit}")
install(FILES ${_pkg}/kavo_embedderd.service DESTINATION /lib/systemd/system)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS deploy/systemd/kavo_embedderd.service)

# Documentation: the README, the copyright file (with ONNX Runtime's
# licence), the changelog and the manual page printed from --help. The last
# three are made by the kavo_package_files target, which make package builds.
install(FILES README.md DESTINATION ${KAVO_PKG_DOCDIR})
install(FILES ${_pkg}/copyright ${_pkg}/changelog.gz DESTINATION ${KAVO_PKG_DOCDIR})
install(FILES ${_pkg}/kavo_embedderd.1.gz DESTINATION share/man/man1)
add_custom_target(kavo_package_files
  COMMAND ${CMAKE_COMMAND} -DOUT=${_pkg} -DVERSION=${KAVO_VERSION} -DPACKAGE=${KAVO_PKG_NAME}
          "-DMAINTAINER=${KAVO_PKG_MAINTAINER}"
          -DDAEMON=$<TARGET_FILE:kavo_embedderd> -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
          -P ${CMAKE_SOURCE_DIR}/cmake/package_files.cmake
  DEPENDS kavo_embedderd
  VERBATIM)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${KAVO_PKG_NAME})
set(CPACK_PACKAGE_VERSION ${KAVO_VERSION})
set(CPACK_PACKAGE_CONTACT "${KAVO_PKG_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "text embedding and reranking daemon")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# curl fetches missing models over HTTPS at start-up.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "curl, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "kavo_embedderd turns text into dense vectors and reranks documents against a\n\
query with ONNX models (BGE English v1.5 embedders, BGE reranker), answering\n\
JSON-RPC 2.0 and /v1 routes over HTTP/1.1 and cleartext HTTP/2. It fetches\n\
its models with curl on the first start.\n\
.\n\
This package ships the ONNX Runtime library it loads and a systemd unit.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/deploy/debian/postinst ${CMAKE_SOURCE_DIR}/deploy/debian/prerm
    ${CMAKE_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/dist)
include(CPack)
