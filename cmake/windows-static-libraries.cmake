# Read at the end of every project() call of the Windows build (CMAKE_PROJECT_INCLUDE of the
# toolchain file), after the platform's own settings: libraries are found as static archives
# only, or libz.dll.a would make zlib1.dll a dependency.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(CMAKE_FIND_LIBRARY_PREFIXES lib "")
