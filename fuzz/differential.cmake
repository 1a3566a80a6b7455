# The differential fuzz target: the tool's inflater (libdeflate, held to
# zlib's verdict) against zlib's uncompress, under libFuzzer with ASan and
# UBSan. Clang only, and only where libdeflate is the inflater:
#
#   cmake -S . -B build/fuzz-differential -DCMAKE_C_COMPILER=clang \
#         -DCMAKE_CXX_COMPILER=clang++ -DQUARVEL_FUZZ_DIFFERENTIAL=ON -DBUILD_TESTING=OFF
#   cmake --build build/fuzz-differential --target inflate_differential
#   build/fuzz-differential/inflate_differential -max_len=4096 \
#         -runs=10000000 -print_final_stats=1 CORPUS_DIR fuzz/corpus/inflate_differential
#
# CORPUS_DIR is a scratch directory of your own; the seeds are in
# fuzz/corpus/inflate_differential.

if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "QUARVEL_FUZZ_DIFFERENTIAL needs clang (libFuzzer)")
endif()
if(NOT QUARVEL_USE_LIBDEFLATE)
  message(FATAL_ERROR "QUARVEL_FUZZ_DIFFERENTIAL needs libdeflate as the inflater")
endif()

set(fuzz_flags -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
add_executable(inflate_differential
  ${PROJECT_SOURCE_DIR}/fuzz/inflate_differential.cpp
  ${PROJECT_SOURCE_DIR}/src/extract/inflate_libdeflate.cpp
  ${PROJECT_SOURCE_DIR}/src/extract/uncompress_zlib.cpp)
target_compile_options(inflate_differential PRIVATE ${fuzz_flags} -g)
# Streams from 2 KiB on are checked on the second thread, as large ones are
# in the tool, so that the fuzzer's inputs go both ways.
target_compile_definitions(inflate_differential PRIVATE QUARVEL_WALK_ALONGSIDE=2048)
target_link_options(inflate_differential PRIVATE ${fuzz_flags})
target_include_directories(inflate_differential PRIVATE
  ${PROJECT_SOURCE_DIR}/src ${LIBDEFLATE_INCLUDE_DIR})
find_package(Threads REQUIRED)
target_link_libraries(inflate_differential PRIVATE ZLIB::ZLIB ${LIBDEFLATE_LIBRARY} Threads::Threads)
