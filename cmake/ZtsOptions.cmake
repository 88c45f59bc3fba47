# Warnings and sanitizers shared by every target of the project.
add_compile_options(-Wall -Wextra)

# __FILE__, which every error context records and every report names, is written relative to
# the source tree ("rf_zts/layermethods.cpp"): no folder of the build machine goes into the
# messages of the binaries. Debug information keeps its full paths.
add_compile_options(-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)

if(ZTS_ASAN AND ZTS_TSAN)
  message(FATAL_ERROR "ZTS_ASAN and ZTS_TSAN cannot be combined")
endif()

if(ZTS_ASAN)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(ZTS_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZTS_FUZZ needs clang (libFuzzer): -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++")
  endif()
  if(ZTS_ASAN OR ZTS_TSAN)
    message(FATAL_ERROR "ZTS_FUZZ brings its own sanitizers; leave ZTS_ASAN and ZTS_TSAN off")
  endif()
  # Coverage for the fuzzer in every library; the fuzzer's own main only in the fuzz targets.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(ZTS_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# zts_host_library(NAME SOURCES... [LINKS ...]) makes a shared host library whose
# headers sit beside its sources.
function(zts_host_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS;PRIVATE_LINKS" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  if(WIN32)
    # The DLLs are named as the host names them (kaldo_log.dll), without MinGW's "lib".
    set_target_properties(${name} PROPERTIES PREFIX "")
  endif()
  if(ARG_LINKS)
    target_link_libraries(${name} PUBLIC ${ARG_LINKS})
  endif()
  if(ARG_PRIVATE_LINKS)
    target_link_libraries(${name} PRIVATE ${ARG_PRIVATE_LINKS})
  endif()
endfunction()
