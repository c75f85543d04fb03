# libFuzzer builds (clang only): every library gets coverage, address and undefined-behaviour
# instrumentation; the targets in fuzz/ link the fuzzer's main. A finding must stop the run, so nothing
# recovers, and -O1 keeps the instrumentation fast without losing the stack traces.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VELMORA_FUZZ needs clang++ (configure with -DCMAKE_CXX_COMPILER=clang++)")
endif()

set(VELMORA_FUZZ_SANITIZERS "address,undefined")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1")
set(CMAKE_CXX_FLAGS_DEBUG "-O1 -g1")
target_compile_options(velmora_options INTERFACE
    -fsanitize=fuzzer-no-link,${VELMORA_FUZZ_SANITIZERS}
    -fno-sanitize-recover=all
    -fno-omit-frame-pointer
    # Fortified string functions would stand between ASan and the bytes it checks.
    -U_FORTIFY_SOURCE)
target_link_options(velmora_options INTERFACE -fsanitize=${VELMORA_FUZZ_SANITIZERS})

# One executable per target, named velmora_fuzz_<name>, from fuzz/<name>.cpp.
function(velmora_fuzz_target name)
    add_executable(velmora_fuzz_${name} ${name}.cpp)
    target_link_libraries(velmora_fuzz_${name} PRIVATE ${ARGN})
    target_link_options(velmora_fuzz_${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(velmora_fuzz velmora_fuzz_${name})
endfunction()
