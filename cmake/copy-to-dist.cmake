# Run by cpack once a package is made: only the package goes to dist/.
file(MAKE_DIRECTORY "${CPACK_SPLIT_IMAGE_DIST_DIR}")
file(COPY ${CPACK_PACKAGE_FILES} DESTINATION "${CPACK_SPLIT_IMAGE_DIST_DIR}")
