# `cpack` (dev/package): velmora_{version}_{arch}.deb from the install rules, with its dependencies computed
# from the binaries by dpkg-shlibdeps. CPack rather than a debian/ directory: the install rules are already the
# one list of what ships, and a debian/ directory would keep a second one.
if(APPLE)
    return()
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Orvane Tech")
set(CPACK_PACKAGE_CONTACT "Orvane Tech <support@velmora.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "AWS SSM shells and port-forwarding tunnels")
# The extended description; CPack puts the summary above it and indents it as the control file wants.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Velmora lists the EC2 instances that AWS Systems Manager manages for
each AWS profile, opens shells on them in a terminal and runs supervised
port-forwarding tunnels to instances, databases and caches. Scripts ask
the running application for a tunnel with velmora tunnel.

Velmora never reads or stores AWS credentials; the AWS CLI does.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://velmora.app)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tunnels and shells need the AWS CLI; Debian has no package of the session manager plugin.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "awscli")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/package)
include(CPack)
