# Run by CPack between staging the install and building the package: compresses the staged
# manual pages the way Debian ships them (gzip -9n: no name or time stamp, so builds repeat).
find_program(gzip_program gzip REQUIRED)
file(GLOB_RECURSE manual_pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/man/man[1-9]/*.[1-9]")
foreach(page IN LISTS manual_pages)
    execute_process(COMMAND ${gzip_program} -9nf ${page} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
