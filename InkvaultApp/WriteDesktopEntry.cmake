# Run by `cmake --install`: writes the desktop entry of the installed bundle into the build tree
# (the next install rule copies it to <prefix>/share/applications). Its Exec is the installed
# bundle's program, quoted as the desktop entry specification asks: inside double quotes a backslash
# goes before each of " ` $ and \, then every backslash is doubled again for the string value, and
# a % is written %%.
get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
set(program "${prefix}/${INKVAULT_INSTALL_BUNDLE_DIR}/InkvaultApp.app/Contents/MacOS/InkvaultApp")
string(REPLACE "\\" "\\\\" quoted "${program}")
string(REPLACE "\"" "\\\"" quoted "${quoted}")
string(REPLACE "`" "\\`" quoted "${quoted}")
string(REPLACE "$" "\\$" quoted "${quoted}")
string(REPLACE "\\" "\\\\" exec "\"${quoted}\"")
string(REPLACE "%" "%%" QUILLSTASH_EXEC "${exec}")
configure_file("${INKVAULT_DESKTOP_ENTRY_TEMPLATE}" "${INKVAULT_DESKTOP_ENTRY}" @ONLY)
