# Read by cpack. Each package's description has its own first line: without this CPack
# would put the project's one-line description above it as the synopsis.
unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
