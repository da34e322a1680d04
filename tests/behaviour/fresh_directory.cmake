# Empties DIRECTORY, making it when missing: cmake -DDIRECTORY=... -P fresh_directory.cmake
file(REMOVE_RECURSE ${DIRECTORY})
file(MAKE_DIRECTORY ${DIRECTORY})
# The service refuses a registry folder that others may write, whatever the umask made it.
file(CHMOD ${DIRECTORY} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
     GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
