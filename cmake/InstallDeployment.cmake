# Run by `cmake --install`: fills in the systemd unit, its start script and the settings file
# with the prefix that this install is made to (`--prefix P` overrides the configured one), and
# installs them. DESTDIR stages the files elsewhere and names nothing in them: they name where
# the files will be once the staging tree is copied to /.
#
# Set by the install(CODE) before it: AMBREL_DEPLOY_SOURCE (the deploy/ folder),
# AMBREL_DEPLOY_STAGE (a folder of the build tree to fill them in) and the GNUInstallDirs
# folders AMBREL_INSTALL_BINDIR, _DATADIR and _LIBEXECDIR, relative to the prefix or absolute.

function(ambrel_full_dir out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

ambrel_full_dir(AMBREL_BIN_DIR "${AMBREL_INSTALL_BINDIR}")
ambrel_full_dir(AMBREL_DATA_DIR "${AMBREL_INSTALL_DATADIR}")
ambrel_full_dir(AMBREL_LIBEXEC_ROOT "${AMBREL_INSTALL_LIBEXECDIR}")
set(AMBREL_WWW_DIR "${AMBREL_DATA_DIR}/ambrel/www")
set(AMBREL_LIBEXEC_DIR "${AMBREL_LIBEXEC_ROOT}/ambrel")
set(AMBREL_SENSOR_DIR "${AMBREL_LIBEXEC_ROOT}/ambrel/sensors")

# A folder of this install's own: two installs from one build tree may run at once.
string(MD5 AMBREL_STAGE_TAG "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
string(RANDOM LENGTH 8 AMBREL_STAGE_NONCE)
set(AMBREL_STAGE "${AMBREL_DEPLOY_STAGE}/${AMBREL_STAGE_TAG}-${AMBREL_STAGE_NONCE}")

configure_file("${AMBREL_DEPLOY_SOURCE}/ambrel.service.in" "${AMBREL_STAGE}/ambrel.service"
  @ONLY)
configure_file("${AMBREL_DEPLOY_SOURCE}/ambrel-start.in" "${AMBREL_STAGE}/ambrel-start"
  @ONLY)
configure_file("${AMBREL_DEPLOY_SOURCE}/ambrel.env.example"
  "${AMBREL_STAGE}/ambrel.env.example" @ONLY)

# file(INSTALL) puts DESTDIR in front of each destination and lists the files in the manifest.
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
  FILES "${AMBREL_STAGE}/ambrel.service")
file(INSTALL DESTINATION "${AMBREL_LIBEXEC_DIR}" TYPE PROGRAM
  FILES "${AMBREL_STAGE}/ambrel-start")
file(INSTALL DESTINATION "${AMBREL_DATA_DIR}/ambrel" TYPE FILE
  FILES "${AMBREL_STAGE}/ambrel.env.example")
file(REMOVE_RECURSE "${AMBREL_STAGE}")
