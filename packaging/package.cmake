# The Debian package: built by scripts/package.sh with CPack from the install rules of the whole
# project (anything installed by an install() rule anywhere ends up in the package).

# The package version is the agent's built-in version.
file(STRINGS "${PROJECT_SOURCE_DIR}/src/types.hpp" ORVELLA_VERSION_LINE REGEX "kAgentVersion = \"")
string(REGEX REPLACE ".*kAgentVersion = \"([^\"]+)\".*" "\\1" ORVELLA_VERSION "${ORVELLA_VERSION_LINE}")

install(PROGRAMS "${CMAKE_CURRENT_LIST_DIR}/agent-upgrade-run" "${CMAKE_CURRENT_LIST_DIR}/agent-upgrade"
        DESTINATION lib/orvella-agent)
# Absolute destinations: these places are fixed whatever the prefix.
install(FILES "${CMAKE_CURRENT_LIST_DIR}/orvella-agent.service" "${CMAKE_CURRENT_LIST_DIR}/orvella-agent-upgrade-resume.service"
        DESTINATION /lib/systemd/system)
install(FILES "${CMAKE_CURRENT_LIST_DIR}/sudoers" DESTINATION /etc/sudoers.d RENAME orvella-agent
        PERMISSIONS OWNER_READ GROUP_READ)
install(DIRECTORY DESTINATION /etc/orvella)
install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${CMAKE_CURRENT_LIST_DIR}/copyright"
        DESTINATION share/doc/orvella-agent)
install(FILES "${CMAKE_CURRENT_LIST_DIR}/lintian-overrides" DESTINATION share/lintian/overrides RENAME orvella-agent)
# Debian keeps every package's change log; this one names the version and points to the history.
configure_file("${CMAKE_CURRENT_LIST_DIR}/changelog.in" "${PROJECT_BINARY_DIR}/changelog" @ONLY)
execute_process(COMMAND gzip -9nkf "${PROJECT_BINARY_DIR}/changelog" COMMAND_ERROR_IS_FATAL ANY)
install(FILES "${PROJECT_BINARY_DIR}/changelog.gz" DESTINATION share/doc/orvella-agent)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvella-agent)
set(CPACK_PACKAGE_VERSION "${ORVELLA_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "orvella device team <devices@orvella.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "resident agent of a digital-signage screen")
set(CPACK_PACKAGE_DESCRIPTION "Holds the screen's connection to its gateway, enrols the device's\n\
identity (in the TPM when there is one), keeps the playlist in step and plays\n\
it through the slideshow player, runs remote commands, reports proof of play\n\
and watches the screen.")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# scripts/package.sh sets the architecture and the shared-library dependencies that
# dpkg-shlibdeps computed for the installed programs.
set(ORVELLA_DEB_ARCH "" CACHE STRING "Debian architecture of the package")
set(ORVELLA_DEB_SHLIBS "" CACHE STRING "Shared-library dependencies of the installed programs")
if(ORVELLA_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${ORVELLA_DEB_ARCH}")
endif()
set(CPACK_DEBIAN_FILE_NAME "orvella-agent_${ORVELLA_VERSION}_${ORVELLA_DEB_ARCH}.deb")
# The outside programs the agent runs: the service manager (restart, upgrade unit), sudo for the
# privileged steps, openssl and tpm2-tools for enrolment, pkill/pgrep, convert and ffmpeg for
# captures and the preview, wget/curl and cvlc for videos, cec-client for the TV, dpkg-query
# (essential) for the heartbeat, adduser for the service user, dpkg-repack for the upgrade's way back
# (the installed package saved as a .deb); ca-certificates for the system roots
# of public gateways and media servers (the hashed /etc/ssl/certs). cvlc's fixed command line names
# options of VLC's Qt interface (without its plug-in VLC refuses to start) and needs a video output.
set(ORVELLA_DEB_PROGRAMS "adduser, dpkg-repack, sudo, systemd, openssl, ca-certificates, tpm2-tools, procps, imagemagick, ffmpeg, wget, curl, vlc-bin, vlc-plugin-base, vlc-plugin-qt, vlc-plugin-video-output, cec-utils")
# The preview helper's GStreamer elements are plug-ins loaded by name, invisible to dpkg-shlibdeps:
# appsrc, appsink, videoscale, videoconvert (base), pngdec, rtph264pay (good), webrtcbin with its
# DTLS and SRTP, h264parse (bad), nicesrc (nice). Its H.264 encoder x264enc (ugly) has a fallback,
# ffmpeg's libx264, so it is only recommended.
string(APPEND ORVELLA_DEB_PROGRAMS ", gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-nice")
# The TPM libraries are loaded when a TPM is first used, so dpkg-shlibdeps does not see them.
string(APPEND ORVELLA_DEB_PROGRAMS ", libtss2-esys-3.0.2-0 (>= 3.2.1), libtss2-tctildr0 (>= 3.2.1), libtss2-rc0 (>= 3.2.1)")
if(ORVELLA_DEB_SHLIBS)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${ORVELLA_DEB_SHLIBS}, ${ORVELLA_DEB_PROGRAMS}")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${ORVELLA_DEB_PROGRAMS}")
endif()
# Separate products: the slideshow player, the screen-grab tool and the VPN client.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gstreamer1.0-plugins-ugly, kadrel, sceneclip, tailscale")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${CMAKE_CURRENT_LIST_DIR}/deb/postinst;${CMAKE_CURRENT_LIST_DIR}/deb/prerm;${CMAKE_CURRENT_LIST_DIR}/deb/postrm;${CMAKE_CURRENT_LIST_DIR}/deb/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_OUTPUT_FILE_PREFIX "${PROJECT_SOURCE_DIR}/dist")
include(CPack)
