# Copies a manual page and puts the project's version into its title line and
# its version texts, so that the installed page names the program it comes with.
#   cmake -DSOURCE=page.1 -DTARGET=out/page.1 -DVERSION=x.y.z -P ManPage.cmake
file(READ "${SOURCE}" page)
string(REGEX REPLACE "(\n\\.TH [^\n]*\"KelvoUpdater )[0-9][0-9.]*\"" "\\1${VERSION}\"" page "${page}")
string(REGEX REPLACE "KelvoUpdater v[0-9][0-9.]*[0-9]" "KelvoUpdater v${VERSION}" page "${page}")
file(WRITE "${TARGET}" "${page}")
