# Fails unless the object of decode/rowkernels_avx2.cpp, the one file built with -mavx2, defines
# no code with external linkage but its two entry points: an inline function or template of a
# header compiled there would be AVX2 code that the linker may pick for the whole library, to
# run on processors without AVX2. Data (a sanitizer's or the unwinder's references) is no
# code. OBJECTS: the decode wing's objects; NM: the nm to read them.
foreach(object ${OBJECTS})
  if(object MATCHES "rowkernels_avx2\\.cpp\\.o(bj)?$")
    set(avx2 ${object})
  endif()
endforeach()
if(NOT avx2)
  message(FATAL_ERROR "no object of rowkernels_avx2.cpp among ${OBJECTS}")
endif()
execute_process(COMMAND ${NM} --defined-only --extern-only ${avx2}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} cannot read ${avx2}")
endif()
string(REGEX REPLACE "\n$" "" symbols "${symbols}")
string(REPLACE "\n" ";" symbols "${symbols}")
set(others "")
set(count 0)
foreach(line ${symbols})
  # Code: T (text), W (weak, as inline functions are), i (indirect function).
  if(NOT line MATCHES " [TWi] ")
    continue()
  endif()
  math(EXPR count "${count} + 1")
  if(NOT line MATCHES "(UnfilterRowAvx2|PaethRowsAvx2)E")
    string(APPEND others "\n  ${line}")
  endif()
endforeach()
if(others OR NOT count EQUAL 2)
  message(FATAL_ERROR "rowkernels_avx2.cpp defines other code of external linkage than its "
                      "two entry points (give them internal linkage):${others}")
endif()
